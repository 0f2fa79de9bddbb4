"""Every route a visitor can reach, its answers, the router's redirects, the request log, the
standard-output listing of post links and the page cache, against the running binary."""

import re
import time
import unittest

from porch_e2e import DOMAIN, STAMP, Conn, Server, ServerCase, Site, fetch, raw_request

LONG = "x" * 600

# Five posts, two to a page: index pages 0, 1, 2. Newest first: hello, b, c, d, old.
POSTS = {
    "posts/50_hello.md": "# Hello\n\nIt's \"quoted\" -- see [home](/) and https://example.org.\n",
    "posts/40_b.md": LONG + "\n",
    "posts/30_c.md": "# C\n",
    "posts/sub/20_d.md": "# D\n",
    "posts/-5_old.md": "# Old\n",
    "posts/notes.txt": "not a post",
    "posts/README.MD": "not a post either",
}
ORDER = ["/hello.md", "/b.md", "/c.md", "/d.md", "/old.md"]
CSS = "body { color: #333; }\n/* 0123456789 */\n"
STATIC = {
    "static/site.css": CSS,
    "static/docs/a b.txt": "a b\n",
    "static/docs/z/inner.txt": "inner\n",
    "static/sub/index.html": "<!doctype html><title>sub</title><p>sub index</p>\n",
    "static/sniff": "<html><body>sniffed</body></html>\n",
}
LIMINAL_START = b"If you're not careful and you slip out of reality in the wrong place"


def pagi(prev, nxt):
    return ('<a href="/posts/%d"><-</a>&nbsp;&nbsp;<a href="/posts/%d">-></a>' %
            (prev, nxt)).encode()


class Routes(ServerCase):
    files = dict(POSTS, **STATIC)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.main = fetch(cls.port, "GET", "/").body

    def test_main_page_answers_every_unrouted_path_and_method(self):
        self.assertRegex(self.main, rb"^<html><title>main</title><p>main v=\d+ r=\d+</p></html>\n$")
        cases = [
            ("GET", "/"), ("GET", "/nothing/here"), ("POST", "/"), ("PUT", "/x"),
            ("count", "/"), ("Love", "/"), ("BREW", "/pot"),
            ("GET", "/posts/5"), ("GET", "/posts/01"), ("GET", "/posts/1/"),
            ("GET", "/hello.md/"), ("GET", "/hello.md/x"), ("GET", "/config.json"),
            ("GET", "/posts/"), ("GET", "/api/lastfm/"), ("GET", "/favicon.ico"),
        ]
        for method, target in cases:
            with self.subTest(method=method, target=target):
                r = self.get(target, method)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(r.body, self.main, "the very bytes cached for the main page")

    def test_head_has_headers_and_no_body(self):
        c = Conn(self.port)
        c.send(raw_request("HEAD", "/") + raw_request("GET", "/api/lastfm"))
        head = c.read_response(head=True)
        self.assertEqual(head.status, 200)
        self.assertEqual(int(head.header("Content-Length")), len(self.main))
        self.assertIsNotNone(head.header("Date"))
        nxt = c.read_response()
        self.assertEqual(nxt.body, b"None", "a HEAD answer must not carry a body")
        c.close()

    def test_fixed_method_answers(self):
        love = self.get("/", "LOVE")
        self.assertEqual((love.status, love.body), (200, b"13.01.2005\n"))
        self.assertEqual(love.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(self.get("/any/unrouted/path", "LOVE").body, b"13.01.2005\n")

        lim = self.get("/somewhere", "LIMINAL")
        self.assertEqual(lim.status, 200)
        self.assertEqual(lim.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(len(lim.body), 312)
        self.assertTrue(lim.body.startswith(LIMINAL_START), lim.body)
        self.assertTrue(lim.body.endswith(b".\n"))
        self.assertEqual(lim.body.count(b"\n"), 1)
        self.assertTrue(lim.body.isascii())

    def test_count_answers_200_even_without_a_journal(self):
        r = self.get("/", "COUNT")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertRegex(r.body, rb"^\d*$")
        if r.body == b"":
            self.server.wait_log("^" + re.escape(DOMAIN + " | ") + STAMP + " not a linux$")
        self.server.wait_log(self.server.request_line("COUNT", "/"))

    def test_fixed_methods_elsewhere_act_as_get(self):
        index0 = self.get("/posts/0").body
        cases = [
            ("COUNT", "/posts/0", index0),
            ("LOVE", "/hello.md", self.get("/hello.md").body),
            ("LIMINAL", "/api/lastfm", b"None"),
            ("COUNT", "/api/lastfm", b"None"),
            ("LOVE", "/static/site.css", CSS.encode()),
        ]
        for method, target, body in cases:
            with self.subTest(method=method, target=target):
                r = self.get(target, method)
                self.assertEqual((r.status, r.body), (200, body))

    def test_index_pages(self):
        cases = [
            ("/posts/0", ORDER[0:2], pagi(2, 1)),
            ("/posts/1", ORDER[2:4], pagi(0, 2)),
            ("/posts/2", ORDER[4:5], pagi(1, 0)),
        ]
        for target, links, links_html in cases:
            with self.subTest(target):
                r = self.get(target)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                found = re.findall(rb'<li><a href="([^"]*)">', r.body)
                self.assertEqual([f.decode() for f in found], links)
                self.assertIn(b"<nav>" + links_html + b"</nav>", r.body)
        page0 = self.get("/posts/0").body
        # A post longer than 500 bytes of HTML whose cut falls in plain text is previewed by its
        # first 500 bytes, "..." and the end tags of what is still open.
        self.assertIn(b'<a href="/b.md">40</a>' + (b"<p>" + LONG.encode())[:500] +
                      b"...</p></li>", page0)
        self.assertIn(b'<a href="/old.md">-5</a>', self.get("/posts/2").body)
        # An escaped digit reaches the same route and the same cache entry.
        self.assertEqual(self.get("/posts/%31").body, self.get("/posts/1").body)

    def test_post_pages(self):
        r = self.get("/hello.md")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertRegex(r.body, rb"^<html><p>post v=\d+ r=\d+ m=50</p><div class=\"post\">")
        self.assertIn(b"<h1>Hello</h1>", r.body)
        self.assertIn(b"It&rsquo;s &ldquo;quoted&rdquo; &ndash; see", r.body)
        self.assertIn(b'<a href="/">home</a>', r.body)
        self.assertIn(b'<a href="https://example.org" target="_blank">https://example.org</a>.',
                      r.body)
        self.assertIn(b"m=20", self.get("/d.md").body, "posts in subfolders get their own link")
        self.assertIn(b"m=-5", self.get("/old.md").body)

    def test_last_track(self):
        r = self.get("/api/lastfm")
        self.assertEqual((r.status, r.body), (200, b"None"))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(r.header("Content-Length"), "4")

    def test_star_target(self):
        c = Conn(self.port)
        c.send(raw_request("OPTIONS", "*"))
        r = c.read_response()
        self.assertEqual((r.status, r.header("Content-Length"), r.body), (200, "0", b""))
        c.send(raw_request("GET", "*"))
        r = c.read_response()
        self.assertEqual(r.status, 400)
        self.assertEqual(r.body, b"")
        self.assertEqual((r.header("Connection") or "").lower(), "close")
        c.close()

    def test_static_files(self):
        css = self.get("/static/site.css")
        self.assertEqual(css.status, 200)
        self.assertEqual(css.body, CSS.encode())
        self.assertEqual(css.header("Content-Type"), "text/css; charset=utf-8")
        self.assertEqual(css.header("Accept-Ranges"), "bytes")
        self.assertRegex(css.header("Last-Modified") or "", r"^\w{3}, \d\d \w{3} \d{4} .* GMT$")
        size = len(CSS)
        cases = [
            ({"Range": "bytes=2-5"}, 206, CSS.encode()[2:6], "bytes 2-5/%d" % size),
            ({"Range": "bytes=-3"}, 206, CSS.encode()[-3:], "bytes %d-%d/%d" % (size - 3,
                                                                                 size - 1, size)),
            ({"Range": "bytes=%d-" % (size + 10)}, 416, None, "bytes */%d" % size),
            ({"If-Modified-Since": css.header("Last-Modified")}, 304, b"", None),
        ]
        for headers, status, body, content_range in cases:
            with self.subTest(headers=headers):
                r = self.get("/static/site.css", headers=headers)
                self.assertEqual(r.status, status)
                if body is not None:
                    self.assertEqual(r.body, body)
                if content_range:
                    self.assertEqual(r.header("Content-Range"), content_range)
        multi = self.get("/static/site.css", headers={"Range": "bytes=0-1,4-5"})
        self.assertEqual(multi.status, 206)
        self.assertRegex(multi.header("Content-Type"), r"^multipart/byteranges; boundary=")

        sniffed = self.get("/static/sniff")
        self.assertEqual(sniffed.header("Content-Type"), "text/html; charset=utf-8")
        sub = self.get("/static/sub/")
        self.assertEqual(sub.body, STATIC["static/sub/index.html"].encode())

        listing = self.get("/static/docs/")
        self.assertEqual(listing.status, 200)
        self.assertEqual(listing.header("Content-Type"), "text/html; charset=utf-8")
        self.assertIsNotNone(listing.header("Last-Modified"))
        self.assertEqual(listing.body,
                         b'<!doctype html>\n<meta name="viewport" content="width=device-width">\n'
                         b'<pre>\n<a href="a%20b.txt">a b.txt</a>\n<a href="z/">z/</a>\n</pre>\n')

        missing = self.get("/static/missing.css")
        self.assertEqual(missing.status, 404)
        self.assertEqual(missing.body, b"404 page not found\n")
        self.assertEqual(missing.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(missing.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(self.get("/static/site.css/x").status, 404)

    def test_redirects(self):
        def body(loc):
            esc = loc.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            return ('<a href="%s">Moved Permanently</a>.\n\n' % esc).encode()

        # (method, target, Location, logged): the router's own answers are never logged; the
        # static file handler's are, like any request that reaches a route.
        cases = [
            ("GET", "/static", "/static/", False),
            ("GET", "/static?q=1", "/static/?q=1", False),
            ("GET", "/a/../posts/0", "/posts/0", False),
            ("GET", "/a/../posts/0?x=1&y=2", "/posts/0?x=1&y=2", False),
            ("GET", "//posts/0", "/posts/0", False),
            ("GET", "/posts/0/.", "/posts/0", False),
            ("GET", "/posts/./0/", "/posts/0/", False),
            ("GET", "/x/../caf\u00e9", "/caf%C3%A9", False),
            ("HEAD", "/a/../posts/1", "/posts/1", False),
            ("POST", "/a/../posts/1", "/posts/1", False),
            ("GET", "/static/index.html", "./", True),
            ("GET", "/static/sub/index.html?z=9", "./?z=9", True),
            ("GET", "/static/docs", "docs/", True),
            ("GET", "/static/site.css/", "../site.css", True),
        ]
        for method, target, location, logged in cases:
            with self.subTest(method=method, target=target):
                c = Conn(self.port)
                c.send(raw_request(method, target, {"Connection": "close"}))
                r = c.read_response(head=(method == "HEAD"))
                c.close()
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header("Location"), location)
                if logged:
                    self.assertEqual(r.body, b"", "the file server's redirects have no body")
                    continue
                if method == "GET":
                    self.assertEqual(r.body, body(location))
                else:
                    self.assertEqual(r.body, b"")
                if method in ("GET", "HEAD"):
                    self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        # The file server's redirects are logged: wait for each of their lines. The router's
        # are not: once every line gathered so far is written, none of theirs is there.
        self.server.wait_logs([self.server.request_line(method, target.split("?")[0])
                               for method, target, _, logged in cases if logged])
        self.sync_log()
        logged_paths = {l.split(" ")[5] for l in self.server.log_lines() if " | " in l and
                        len(l.split(" ")) >= 7}
        for method, target, location, logged in cases:
            if not logged:
                with self.subTest(log=target):
                    self.assertNotIn(target.split("?")[0], logged_paths)

    def test_request_log_lines(self):
        # (method, target as sent, path as logged)
        cases = [
            ("GET", "/posts/1?x=1", "/posts/1"),
            ("GET", "/posts/%31", "/posts/1"),
            ("GET", "/caf%C3%A9", "/caf\u00e9"),
            ("COUNT", "/", "/"),
            ("LOVE", "/love-path", "/love-path"),
            ("LIMINAL", "/liminal-path", "/liminal-path"),
            ("GET", "/static/missing-for-log.css", "/static/missing-for-log.css"),
            ("GET", "/api/lastfm?refresh=1", "/api/lastfm"),
            # Control characters are escaped, so one request is always one line.
            ("GET", "/line%0Abreak", "/line%0Abreak"),
            ("GET", "/tab%09and%7Fdel", "/tab%09and%7Fdel"),
            ("GET", "/cr%0D%0Afake", "/cr%0D%0Afake"),
        ]
        for method, target, path in cases:
            with self.subTest(target=target):
                self.assertIn(self.get(target, method).status, (200, 404))
                self.server.wait_log(self.server.request_line(method, path))
        methods = {m for m, _, _ in cases} | {"HEAD", "POST"}
        lines = self.server.log_lines()
        # Lines from "Run on" on; those before it come from loading the site, without the
        # domain (README.MD in the posts folder is named there).
        self.assertIn('posts/README.MD is ignored: post files end in ".md"',
                      "\n".join(lines[:lines.index(next(l for l in lines if " Run on " in l))]))
        for line in lines[lines.index(next(l for l in lines if " Run on " in l)):]:
            self.assertRegex(line, "^" + re.escape(DOMAIN + " | ") + STAMP + " ",
                             "a request forged a line")
            words = line.split(" ")
            if len(words) == 7 and words[4] in methods:
                self.assertNotIn("?", words[5], "queries are not logged")


class UnusualLinks(ServerCase):
    """Post links that hold a percent escape or non-ASCII letters: the index's links (as the
    template escapes them) and the spellings a browser sends all reach the post."""

    files = {
        "posts/3_a%20b.md": "# Spaced\n",
        "posts/2_caf\u00e9.md": "# Cafe\n",
        "posts/1_x&y.md": "# Amp\n",
    }

    def test_links_reach_their_posts(self):
        index = self.get("/posts/0")
        self.assertEqual(index.status, 200)
        hrefs = re.findall(rb'<li><a href="([^"]*)">', index.body)
        self.assertEqual(len(hrefs), 2, index.body)
        hrefs += re.findall(rb'<li><a href="([^"]*)">', self.get("/posts/1").body)
        self.assertEqual(len(hrefs), 3)
        titles = []
        for href in hrefs:
            target = href.replace(b"&amp;", b"&")
            r = fetch(self.port, target=target)
            self.assertEqual(r.status, 200, href)
            titles.append(re.search(rb"<h1>(\w+)</h1>", r.body).group(1))
        self.assertEqual(titles, [b"Spaced", b"Cafe", b"Amp"])
        for target in [b"/a%20b.md", b"/caf%C3%A9.md", b"/caf\xc3\xa9.md", b"/x&y.md",
                       b"/x%26y.md"]:
            with self.subTest(target=target):
                r = fetch(self.port, target=target)
                self.assertEqual(r.status, 200)
                self.assertRegex(r.body, rb"<h1>(Spaced|Cafe|Amp)</h1>")
        self.assertNotIn(b"<h1>", self.get("/a%2520b.md").body, "a doubled escape is no link")


class CacheAndListing(unittest.TestCase):
    """A fresh server: which requests cut an index page (and so print the post links), and that
    every page is rendered once and then served unchanged."""

    def test_listing_and_cache(self):
        site = Site(files=POSTS)
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            listing = "".join(l + "\n" for l in ORDER)

            def expect_stdout(times):
                deadline = time.monotonic() + 5
                while server.stdout() != listing * times and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(server.stdout(), listing * times)

            self.assertEqual(server.stdout(), "", "nothing is printed before an index page is cut")
            first = {}
            for target in ["/posts/1", "/posts/0", "/", "/hello.md"]:
                first[target] = fetch(site.port, target=target).body
            expect_stdout(2)
            # Once the clock has passed the second of every rendering, a new rendering would
            # show a later renderingTimestamp.
            rendered = max(int(re.search(rb" r=(\d+)", b).group(1)) for b in first.values())
            deadline = time.monotonic() + 5
            while time.time() < rendered + 1 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertGreaterEqual(time.time(), rendered + 1)
            repeats = [("/posts/1", "/posts/1"), ("/posts/%31", "/posts/1"),
                       ("/posts/1?x=2", "/posts/1"), ("/posts/0", "/posts/0"),
                       ("/", "/"), ("/elsewhere", "/"), ("/hello.md", "/hello.md"),
                       ("/hello.md?q", "/hello.md")]
            for target, key in repeats:
                with self.subTest(target):
                    self.assertEqual(fetch(site.port, target=target).body, first[key])
            expect_stdout(2)
            stamps = {re.search(rb" r=(\d+)", b).group(1) for b in first.values()}
            for s in stamps:
                self.assertLessEqual(abs(int(s) - time.time()), 120)
        finally:
            server.stop()
            site.remove()


if __name__ == "__main__":
    unittest.main()
