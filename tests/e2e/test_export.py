"""porch --export DIR: the site written as files, served by nginx with a configuration made from
the export's manifest (_porch/routes.json) alone, answers every URL as porch does: the same status,
content type and body; the compressed files are porch's own compressed answers. A folder that is
not empty is refused, and nothing is left behind by a failed export."""

import ctypes
import gzip
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from porch_e2e import PORCH_BIN, Server, Site, fetch, free_port, porch_env, wait_compressed

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)

_brotli = ctypes.CDLL("libbrotlidec.so.1")
_brotli.BrotliDecoderDecompress.argtypes = [ctypes.c_size_t, ctypes.c_char_p,
                                            ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]


def unbrotli(data, limit=1 << 22):
    out = ctypes.create_string_buffer(limit)
    size = ctypes.c_size_t(limit)
    if _brotli.BrotliDecoderDecompress(len(data), data, ctypes.byref(size), out) != 1:
        raise AssertionError("not a brotli stream")
    return out.raw[:size.value]


# Templates without the start time or the rendering time, so that the pages of the export and
# those of a later start are the same bytes; long enough to be worth compressing.
LIST = "".join("<li>line %d of a page long enough to compress</li>\n" % i for i in range(30))
FILES = {
    "templates/main.gohtml": "<html><h1>main</h1><ul>\n" + LIST + "</ul></html>\n",
    "templates/posts.gohtml": ("<html>{{range .posts}}<a href=\"{{.Link}}\">{{.Link}}</a>\n{{end}}"
                               "<nav>{{.pagi}}</nav><ul>\n" + LIST + "</ul></html>\n"),
    "templates/post.gohtml": "<html><article>{{.data}}</article><ul>\n" + LIST + "</ul></html>\n",
    "templates/404.gohtml": "<html><h1>Nothing here</h1><ul>\n" + LIST + "</ul></html>\n",
    "posts/1700000000_hello.md": "# Hello\n\nThe first post.\n",
    "posts/1700000100_tea&cake.md": "# Tea & cake\n\nWith an ampersand.\n",
    "posts/1700000200_caf\u00e9.md": "# Caf\u00e9\n\nNot ASCII.\n",
    "posts/1700000300_100%25.md": "# Percent\n\nRouted by its decoded form.\n",
    "posts/1700000400_it's.md": "# Quote\n\nshort\n",
    "root/robots.txt": "User-agent: *\nSitemap: https://e2e.example/sitemap.xml\n",
    "root/a b.txt": "a name with a blank\n",
    "static/site.css": "body { color: #333; }\n" * 40,
    "static/site.css.gz": gzip.compress(("body { color: #333; }\n" * 40).encode()),
    "static/img/dot.svg": "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n",
    "static/data.bin": bytes(range(256)) * 8,
}


def nginx_config(work, root, port, manifest):
    """A server that answers each URL of the manifest with its file and its type, everything
    else with the 404 page; a client that takes gzip gets the .gz file beside one."""
    def quote(s):
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'

    locations = []
    for url, entry in manifest.items():
        if url == "404":
            continue
        path = urllib.parse.unquote(url)
        locations.append("    location = %s { default_type %s; try_files %s =404; }" %
                         (quote(path), quote(entry["type"]), quote("/" + entry["file"])))
    not_found = manifest.get("404")
    if not_found:
        locations.append("    error_page 404 /%s;" % not_found["file"])
        locations.append("    location = /%s { internal; default_type %s; }" %
                         (not_found["file"], quote(not_found["type"])))
    user = "user root;\n" if os.geteuid() == 0 else ""
    return f"""{user}daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  types {{ }}
  default_type application/octet-stream;
  gzip_static on;
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
{chr(10).join(locations)}
    location / {{ return 404; }}
  }}
}}
"""


def wait_port(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def export(site, out):
    return subprocess.run([PORCH_BIN, "--export", out], cwd=site.dir, env=porch_env(),
                          capture_output=True, text=True, timeout=120)


@unittest.skipIf(NGINX is None, "nginx is not installed (scripts/install-deps adds it)")
class ExportServedByNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site(FILES)
        cls.site.config["ServerDomain"] = "e2e.example"
        cls.site.write("config.json", json.dumps(cls.site.config))
        cls.work = tempfile.mkdtemp(prefix="porch-export-")
        cls.out = os.path.join(cls.work, "site")
        cls.result = export(cls.site, cls.out)
        cls.server = Server(cls.site).start()
        cls.server.wait_ready(cls.site.port)
        cls.nginx = None
        if cls.result.returncode == 0:
            with open(os.path.join(cls.out, "_porch", "routes.json"), encoding="utf-8") as f:
                cls.manifest = json.load(f)
            cls.nginx_port = free_port()
            conf = os.path.join(cls.work, "nginx.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(nginx_config(cls.work, cls.out, cls.nginx_port, cls.manifest))
            cls.nginx = subprocess.Popen([NGINX, "-p", cls.work, "-c", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if not wait_port(cls.nginx_port, cls.nginx, time.monotonic() + 30):
                err = cls.nginx.stderr.read().decode() if cls.nginx.poll() is not None else ""
                cls.nginx.kill()
                cls.nginx = None
                raise AssertionError("nginx did not start: " + err)

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            cls.nginx.kill()
            cls.nginx.wait()
        cls.server.stop()
        cls.site.remove()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_export_reports_what_it_wrote(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertRegex(self.result.stderr,
                         r"porch --export: \d+ URLs, \d+ files, \d+ bytes written to ")
        self.assertEqual(self.result.stdout, "", "the post links are not printed")

    def test_manifest_lists_every_url(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(set(self.manifest), {
            "/", "/posts/0", "/posts/1", "/posts/2",
            "/hello.md", "/tea&cake.md", "/caf%C3%A9.md", "/100%25.md", "/it%27s.md",
            "/feed.xml", "/sitemap.xml", "/robots.txt", "/a%20b.txt",
            "/static/site.css", "/static/site.css.gz", "/static/img/dot.svg", "/static/data.bin",
            "404"})
        self.assertEqual(self.manifest["/"]["file"], "index.html")
        self.assertEqual(self.manifest["/posts/1"]["file"], "posts/1")
        self.assertEqual(self.manifest["/100%25.md"]["file"], "100%.md")
        self.assertEqual(self.manifest["404"]["file"], "404.html")
        self.assertNotIn("etag", self.manifest["404"])  # porch sends the 404 page without one
        self.assertEqual(self.manifest["/static/site.css"].get("gz"), "static/site.css.gz")
        self.assertNotIn("br", self.manifest["/static/site.css"])  # no stored brotli form
        for url, entry in self.manifest.items():
            with self.subTest(url):
                self.assertTrue(os.path.isfile(os.path.join(self.out, entry["file"])))
                for coding in ("br", "gz"):
                    if coding in entry:
                        self.assertTrue(os.path.isfile(os.path.join(self.out, entry[coding])))

    def test_nginx_answers_as_porch_does(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        targets = [u for u in self.manifest if u != "404"] + ["/no/such/page", "/posts/9",
                                                               "/hello"]
        for target in targets:
            with self.subTest(target):
                want = fetch(self.site.port, target=target)
                got = fetch(self.nginx_port, target=target)
                self.assertEqual(got.status, want.status)
                self.assertEqual(got.header("Content-Type"), want.header("Content-Type"))
                self.assertEqual(got.body, want.body)
                if target in self.manifest:
                    self.assertEqual(self.manifest[target]["etag"], want.header("ETag"))

    def test_compressed_files_are_porchs_answers(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        decode = {"br": unbrotli, "gz": gzip.decompress}
        accept = {"br": "br", "gz": "gzip"}
        seen = set()
        for url, entry in self.manifest.items():
            target = "/no/such/page" if url == "404" else url
            for coding in ("br", "gz"):
                if coding not in entry:
                    continue
                seen.add(coding)
                with self.subTest(url=url, coding=coding):
                    with open(os.path.join(self.out, entry[coding]), "rb") as f:
                        stored = f.read()
                    with open(os.path.join(self.out, entry["file"]), "rb") as f:
                        plain = f.read()
                    self.assertEqual(decode[coding](stored), plain)
                    self.assertLess(len(stored), len(plain))
                    # The server makes a form apart and answers with what it has meanwhile.
                    wait_compressed(self.site.port, [target], (accept[coding],))
                    answer = fetch(self.site.port, target=target,
                                   headers={"Accept-Encoding": accept[coding]})
                    self.assertEqual(answer.header("Content-Encoding"), accept[coding])
                    self.assertEqual(answer.body, stored)
        self.assertEqual(seen, {"br", "gz"})
        # A page whose compressed forms are not smaller has none.
        self.assertNotIn("br", self.manifest["/robots.txt"])
        # nginx hands out the .gz files to a client that takes gzip.
        got = fetch(self.nginx_port, target="/posts/0", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(got.header("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(got.body), fetch(self.site.port, target="/posts/0").body)


class ExportRefuses(unittest.TestCase):
    def test_a_folder_that_is_not_empty_or_not_a_folder(self):
        site = Site(FILES)
        self.addCleanup(site.remove)
        work = tempfile.mkdtemp(prefix="porch-export-")
        self.addCleanup(shutil.rmtree, work, True)
        full = os.path.join(work, "full")
        os.makedirs(full)
        with open(os.path.join(full, "keep.txt"), "w") as f:
            f.write("mine")
        r = export(site, full)
        self.assertEqual(r.returncode, 1)
        self.assertIn("is not empty", r.stderr)
        self.assertEqual(os.listdir(full), ["keep.txt"])
        afile = os.path.join(work, "a-file")
        with open(afile, "w") as f:
            f.write("x")
        r = export(site, afile)
        self.assertEqual(r.returncode, 1)
        self.assertIn("is not a folder", r.stderr)
        empty = os.path.join(work, "empty")
        os.makedirs(empty)
        self.assertEqual(export(site, empty).returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(empty, "index.html")))

    def test_a_failed_export_leaves_nothing(self):
        # A page that fails to render fails the export, and the folder it made is gone.
        site = Site(dict(FILES, **{"templates/post.gohtml": "{{template \"nowhere\"}}"}))
        self.addCleanup(site.remove)
        work = tempfile.mkdtemp(prefix="porch-export-")
        self.addCleanup(shutil.rmtree, work, True)
        out = os.path.join(work, "new", "site")
        r = export(site, out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("post.gohtml", r.stderr)
        self.assertFalse(os.path.exists(out))

    def test_two_urls_for_one_file(self):
        # root/404.html would be the 404 page's file; root/posts a file where the index pages
        # need a folder.
        for extra, named in (({"root/404.html": "<p>mine</p>"}, "404.html"),
                             ({"root/posts": "a file"}, "posts")):
            with self.subTest(named):
                site = Site(dict(FILES, **extra))
                self.addCleanup(site.remove)
                work = tempfile.mkdtemp(prefix="porch-export-")
                self.addCleanup(shutil.rmtree, work, True)
                out = os.path.join(work, "site")
                r = export(site, out)
                self.assertEqual(r.returncode, 1)
                self.assertIn("the file " + named, r.stderr)
                self.assertFalse(os.path.exists(out))

if __name__ == "__main__":
    unittest.main()
