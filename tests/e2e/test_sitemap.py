"""/sitemap.xml through the running binary: every page of the site listed under the domain,
percent-encoded and escaped, valid by the sitemap protocol's rules (checked with xmllint against
sitemap.xsd beside this file), each URL leading to its page; past 50,000 URLs a sitemap index of
files that are each valid and within the limits; none without a domain."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from porch_e2e import DOMAIN, HERE, Server, Site, fetch

XMLLINT = shutil.which("xmllint")
SCHEMA = os.path.join(HERE, "sitemap.xsd")
NS = "http://www.sitemaps.org/schemas/sitemap/0.9"
MAX_BYTES = 50 * 1024 * 1024


def validate(case, body, name):
    """xmllint's verdict on one sitemap file against the protocol's schema."""
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(body)
        f.flush()
        p = subprocess.run([XMLLINT, "--noout", "--schema", SCHEMA, f.name],
                           capture_output=True, text=True)
    case.assertEqual(p.returncode, 0, name + ": " + p.stderr[-2000:])
    case.assertLessEqual(len(body), MAX_BYTES, name)


def locs(body):
    return [m.replace("&amp;", "&") for m in re.findall(r"<loc>([^<]*)</loc>", body.decode())]


@unittest.skipIf(XMLLINT is None, "xmllint is not installed (scripts/install-deps adds it)")
class Sitemap(unittest.TestCase):
    def serve(self, files, **config):
        site = Site(files)
        site.config.update(config)
        site.write("config.json", json.dumps(site.config))
        server = Server(site).start()
        self.addCleanup(site.remove)
        self.addCleanup(server.stop)
        server.wait_ready(site.port)
        return site

    def test_every_page_under_the_domain(self):
        site = self.serve({
            "posts/1700000000_hello.md": "# Hello\n",
            "posts/1700000100_tea&cake.md": "# Tea & cake\n",
            "posts/1700000200_caf\u00e9.md": "# Caf\u00e9\n",
            "posts/1700000300_100%25.md": "# Percent\n",
            "posts/1700000400_it's.md": "# Quote\n",
            "posts/sub/1700000500_deep.md": "# Deep\n",
        })
        r = fetch(site.port, target="/sitemap.xml")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/xml; charset=utf-8")
        self.assertIsNotNone(r.header("ETag"))
        validate(self, r.body, "/sitemap.xml")
        self.assertIn(b'<urlset xmlns="%s">' % NS.encode(), r.body)
        self.assertIn(b"tea&amp;cake.md", r.body)
        base = "https://" + DOMAIN
        got = locs(r.body)
        self.assertEqual(got[:4], [base + "/", base + "/posts/0", base + "/posts/1",
                                   base + "/posts/2"])
        self.assertEqual(len(got), 1 + 3 + 6)
        # Each URL, asked for by its path, is its page (not the main page standing in for it).
        main = fetch(site.port, target="/").body
        for loc in got:
            with self.subTest(loc):
                self.assertTrue(loc.startswith(base + "/"))
                page = fetch(site.port, target=loc[len(base):])
                self.assertEqual(page.status, 200)
                if loc != base + "/":
                    self.assertNotEqual(page.body, main)
        self.assertEqual(
            re.findall(r"<lastmod>([^<]*)</lastmod>", r.body.decode())[:2],
            ["2023-11-14T22:21:40Z"] * 2, "the main and index pages carry the newest post's date")
        # Kept and revalidated like the feed.
        again = fetch(site.port, target="/sitemap.xml",
                      headers={"If-None-Match": r.header("ETag")})
        self.assertEqual(again.status, 304)

    def test_no_domain_no_sitemap(self):
        site = self.serve({"posts/1700000000_hello.md": "# Hello\n"}, ServerDomain="")
        r = fetch(site.port, target="/sitemap.xml")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, fetch(site.port, target="/").body)

    def test_past_fifty_thousand_urls_an_index(self):
        # 49,999 posts on one index page: with the main and the index page, 50,001 URLs.
        site = Site({"templates/post.gohtml": "{{.data}}",
                     "templates/posts.gohtml": "{{len .posts}}"})
        site.config["PostsMaxCountOnPage"] = 49999
        site.write("config.json", json.dumps(site.config))
        posts = site.path("posts")
        for i in range(49999):
            with open(os.path.join(posts, "%d_p%d.md" % (1000000 + i, i)), "w") as f:
                f.write("x\n")
        server = Server(site).start()
        self.addCleanup(site.remove)
        self.addCleanup(server.stop)
        server.wait_ready(site.port, timeout=120)

        index = fetch(site.port, target="/sitemap.xml")
        self.assertEqual(index.status, 200)
        validate(self, index.body, "/sitemap.xml")
        self.assertIn(b'<sitemapindex xmlns="%s">' % NS.encode(), index.body)
        files = locs(index.body)
        base = "https://" + DOMAIN
        self.assertEqual(files, [base + "/sitemap-1.xml", base + "/sitemap-2.xml"])
        everything = []
        for loc in files:
            part = fetch(site.port, target=urllib.parse.urlsplit(loc).path)
            self.assertEqual(part.status, 200, loc)
            validate(self, part.body, loc)
            everything += locs(part.body)
        self.assertEqual(len(everything), 50001)
        self.assertEqual(len(set(everything)), 50001)
        self.assertEqual(everything[:3], [base + "/", base + "/posts/0", base + "/p49998.md"])
        self.assertEqual(everything[-1], base + "/p0.md")
        self.assertEqual(fetch(site.port, target="/sitemap-3.xml").body,
                         fetch(site.port, target="/").body)


if __name__ == "__main__":
    unittest.main()
