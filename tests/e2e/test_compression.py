"""Compressed pages and assets, and revalidation, through the running binary: the forms a
client gets for its Accept-Encoding, what they decode to, the tags and the 304s, and that a
request without those headers gets the answer it always got."""

import ctypes
import gzip
import unittest

from porch_e2e import Conn, ServerCase, fetch, raw_request, wait_compressed

_brotli = ctypes.CDLL("libbrotlidec.so.1")
_brotli.BrotliDecoderDecompress.argtypes = [ctypes.c_size_t, ctypes.c_char_p,
                                            ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]


def unbrotli(data, limit=1 << 22):
    out = ctypes.create_string_buffer(limit)
    size = ctypes.c_size_t(limit)
    if _brotli.BrotliDecoderDecompress(len(data), data, ctypes.byref(size), out) != 1:
        raise AssertionError("not a brotli stream")
    return out.raw[:size.value]


DECODE = {None: lambda b: b, "br": unbrotli, "gzip": gzip.decompress}

# Templates long enough that both compressed forms are smaller.
LIST = "".join("<li>item %d of a long enough page</li>\n" % i for i in range(40))
CSS = "body { color: #333; }\n" * 20
FILES = {
    "templates/main.gohtml": "<html><p>main {{.version}}</p><ul>\n" + LIST + "</ul></html>\n",
    "templates/posts.gohtml": ("<html>{{range .posts}}<a href=\"{{.Link}}\">{{.Link}}</a>{{end}}"
                               "<ul>\n" + LIST + "</ul>{{.pagi}}</html>\n"),
    "templates/post.gohtml": "<html><article>{{.data}}</article><ul>\n" + LIST + "</ul></html>\n",
    "posts/10_hello.md": "# Hello\n\nA post.\n",
    "static/site.css": CSS,
    "static/site.css.br": b"stored brotli form",
    "static/site.css.gz": gzip.compress(CSS.encode()),
    "static/plain.txt": "no stored forms\n",
}
PAGES = ["/", "/posts/0", "/hello.md"]


class Compression(ServerCase):
    files = FILES

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The first request for a form is answered with what exists while it is made.
        first = fetch(cls.port, "GET", "/posts/0", {"Accept-Encoding": "br"})
        cls.first_coding = first.header("Content-Encoding")
        wait_compressed(cls.port, PAGES)

    def test_a_new_form_is_made_apart(self):
        self.assertIsNone(self.first_coding)
        self.assertEqual(self.get("/posts/0", headers={"Accept-Encoding": "br"}).header(
            "Content-Encoding"), "br")

    def test_pages_in_every_form(self):
        for path in PAGES:
            plain = self.get(path)
            self.assertEqual(plain.status, 200)
            self.assertIsNone(plain.header("Content-Encoding"))
            tags = {plain.header("ETag")}
            for accept, coding in [("br, gzip", "br"), ("gzip, br", "br"), ("gzip", "gzip"),
                                   ("br;q=0.5, gzip", "gzip"), ("deflate", None),
                                   ("*;q=0", None)]:
                with self.subTest(path=path, accept=accept):
                    r = self.get(path, headers={"Accept-Encoding": accept})
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Encoding"), coding)
                    self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                    self.assertEqual(r.header("Vary"), "Accept-Encoding")
                    self.assertEqual(int(r.header("Content-Length")), len(r.body))
                    self.assertEqual(DECODE[coding](r.body), plain.body)
                    if coding:
                        self.assertLess(len(r.body), len(plain.body))
                    tags.add(r.header("ETag"))
            self.assertEqual(len(tags), 3, "one tag per form: %r" % tags)

    def test_head_states_the_length_of_the_form(self):
        br = self.get("/posts/0", headers={"Accept-Encoding": "br"})
        c = Conn(self.port)
        c.send(raw_request("HEAD", "/posts/0", {"Accept-Encoding": "br"}) +
               raw_request("GET", "/api/lastfm"))
        head = c.read_response(head=True)
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("Content-Encoding"), "br")
        self.assertEqual(int(head.header("Content-Length")), len(br.body))
        self.assertEqual(head.header("ETag"), br.header("ETag"))
        self.assertEqual(c.read_response().body, b"None", "a HEAD answer carries no body")
        c.close()

    def test_revalidation(self):
        for path in PAGES:
            for accept in (None, "br", "gzip"):
                with self.subTest(path=path, accept=accept):
                    h = {"Accept-Encoding": accept} if accept else {}
                    first = self.get(path, headers=h)
                    tag = first.header("ETag")
                    self.assertRegex(tag, r'^"[0-9a-f]+-[0-9a-f]+"$')
                    again = self.get(path, headers=dict(h, **{"If-None-Match": tag}))
                    self.assertEqual(again.status, 304)
                    self.assertEqual(again.body, b"")
                    self.assertEqual(again.header("ETag"), tag)
                    self.assertEqual(again.header("Vary"), "Accept-Encoding")
                    self.assertIsNone(again.header("Content-Type"))
                    stale = self.get(path, headers=dict(h, **{"If-None-Match": '"0-0"'}))
                    self.assertEqual((stale.status, stale.body), (200, first.body))
        # A tag of one form does not revalidate another.
        br_tag = self.get("/", headers={"Accept-Encoding": "br"}).header("ETag")
        self.assertEqual(self.get("/", headers={"If-None-Match": br_tag}).status, 200)

    def test_page_answer_without_the_new_headers_is_unchanged(self):
        # What a page answer always was (status, Content-Type, Date, Content-Length, the bytes),
        # with Vary and ETag added and nothing else.
        for path in PAGES + ["/some/other/path"]:
            with self.subTest(path=path):
                r = self.get(path)
                names = [k for k, _ in r.headers]
                self.assertEqual(names, ["Vary", "ETag", "Content-Type", "Date",
                                         "Content-Length", "Connection"])
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(self.get(path).body, r.body)
        for method, body in (("LOVE", b"13.01.2005\n"),):
            r = self.get("/", method, {"Accept-Encoding": "br", "If-None-Match": "*"})
            self.assertEqual((r.status, r.body), (200, body))
            self.assertIsNone(r.header("Vary"))

    def test_stored_asset_forms(self):
        cases = [
            ("/static/site.css", {}, None, CSS.encode(), None),
            ("/static/site.css", {"Accept-Encoding": "br, gzip"}, "br", b"stored brotli form",
             "Accept-Encoding"),
            ("/static/site.css", {"Accept-Encoding": "gzip"}, "gzip", FILES["static/site.css.gz"],
             "Accept-Encoding"),
            ("/static/site.css", {"Accept-Encoding": "deflate"}, None, CSS.encode(),
             "Accept-Encoding"),
            ("/static/plain.txt", {"Accept-Encoding": "br, gzip"}, None, b"no stored forms\n",
             None),
        ]
        for path, headers, coding, body, vary in cases:
            with self.subTest(path=path, headers=headers):
                r = self.get(path, headers=headers)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Encoding"), coding)
                self.assertEqual(r.header("Vary"), vary)
                self.assertEqual(r.body, body)
                self.assertEqual(r.header("Content-Type"),
                                 "text/css; charset=utf-8" if path.endswith(".css")
                                 else "text/plain; charset=utf-8")
        self.assertEqual(gzip.decompress(self.get("/static/site.css",
                                                  headers={"Accept-Encoding": "gzip"}).body),
                         CSS.encode())

    def test_asset_revalidation_and_if_range(self):
        for headers in ({}, {"Accept-Encoding": "br"}):
            with self.subTest(headers=headers):
                first = self.get("/static/site.css", headers=headers)
                tag, modified = first.header("ETag"), first.header("Last-Modified")
                self.assertTrue(tag.startswith('"'))
                r = self.get("/static/site.css", headers=dict(headers, **{"If-None-Match": tag}))
                self.assertEqual((r.status, r.header("ETag")), (304, tag))
                # If-None-Match is looked at before If-Modified-Since, which it overrides.
                r = self.get("/static/site.css",
                             headers=dict(headers, **{"If-None-Match": '"other"',
                                                      "If-Modified-Since": modified}))
                self.assertEqual(r.status, 200)
                r = self.get("/static/site.css",
                             headers=dict(headers, **{"If-Range": tag, "Range": "bytes=0-3"}))
                self.assertEqual((r.status, r.body), (206, first.body[:4]))
                r = self.get("/static/site.css",
                             headers=dict(headers, **{"If-Range": '"other"', "Range": "bytes=0-3"}))
                self.assertEqual((r.status, r.body), (200, first.body))

    def test_asset_answer_without_the_new_headers_is_unchanged(self):
        r = fetch(self.port, "GET", "/static/site.css")
        self.assertEqual([k for k, _ in r.headers],
                         ["Last-Modified", "ETag", "Content-Type", "Accept-Ranges", "Date",
                          "Content-Length", "Connection"])
        r = fetch(self.port, "GET", "/static/site.css",
                  {"If-Modified-Since": r.header("Last-Modified")})
        self.assertEqual(r.status, 304)


if __name__ == "__main__":
    unittest.main()
