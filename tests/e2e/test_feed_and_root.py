"""The feed at /feed.xml, the files of root/ and the template functions date, title and recent,
against the running binary; and the same requests and templates on a site that uses none of them,
answered as they always were."""

import email.utils
import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from porch_e2e import DOMAIN, POSTS_TPL, Server, ServerCase, Site, fetch

ATOM = "{http://www.w3.org/2005/Atom}"
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

# 23 posts, newest first p23 ... p1; p23 holds everything XML must escape.
POSTS = {"posts/%d_p%d.md" % (1700000000 + i * 86400, i): "# Post %d\n\nbody %d\n" % (i, i)
         for i in range(1, 23)}
POSTS["posts/1702000000_p23.md"] = (
    "# Tea &amp; <em>cake</em>\n\nA & B < C, and a ]]> here.\n\n"
    "<div>raw <b>html</b> &copy;</div>\n")
NEWEST = ["/p23.md"] + ["/p%d.md" % i for i in range(22, 0, -1)]


def xmllint(data):
    """libxml2's well-formedness check, stricter than expat about "]]>" and control bytes."""
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(data)
        f.flush()
        p = subprocess.run(["xmllint", "--noout", f.name], capture_output=True)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def post_html(port, link):
    """The post's HTML as its page shows it (POST_TPL puts it in <div class="post">)."""
    body = fetch(port, target=link).body.decode()
    return body.split('<div class="post">', 1)[1].rsplit("</div></html>", 1)[0]


class Feed(ServerCase):
    files = POSTS

    def test_feed_is_well_formed_atom(self):
        r = self.get("/feed.xml")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/atom+xml; charset=utf-8")
        code, err = xmllint(r.body)
        self.assertEqual(code, 0, err)
        feed = ET.fromstring(r.body)
        self.assertEqual(feed.tag, ATOM + "feed")
        # The elements RFC 4287 requires of a feed, once each.
        for name in ("id", "title", "updated"):
            self.assertEqual(len(feed.findall(ATOM + name)), 1, name)
        self.assertEqual(feed.find(ATOM + "author/" + ATOM + "name").text, DOMAIN)
        self.assertEqual(feed.find(ATOM + "id").text, "https://%s/" % DOMAIN)
        self_link = [l for l in feed.findall(ATOM + "link") if l.get("rel") == "self"]
        self.assertEqual(self_link[0].get("href"), "https://%s/feed.xml" % DOMAIN)

        entries = feed.findall(ATOM + "entry")
        links = [e.find(ATOM + "link").get("href") for e in entries]
        self.assertEqual(links, ["https://%s%s" % (DOMAIN, l) for l in NEWEST[:20]],
                         "the newest 20, in the index's order")
        for e in entries:
            for name in ("id", "title", "updated", "content"):
                self.assertEqual(len(e.findall(ATOM + name)), 1, name)
            self.assertEqual(e.find(ATOM + "id").text, e.find(ATOM + "link").get("href"))
            self.assertEqual(e.find(ATOM + "link").get("rel"), "alternate")
            self.assertRegex(e.find(ATOM + "updated").text, RFC3339)
            self.assertEqual(e.find(ATOM + "content").get("type"), "html")
        self.assertEqual(feed.find(ATOM + "updated").text,
                         entries[0].find(ATOM + "updated").text)
        self.assertEqual(entries[0].find(ATOM + "updated").text, "2023-12-08T01:46:40Z")

        # Titles: the first heading's text; content: the post's HTML, exactly, once unescaped.
        self.assertEqual(entries[0].find(ATOM + "title").text, "Tea & cake")
        self.assertEqual(entries[1].find(ATOM + "title").text, "Post 22")
        content = entries[0].find(ATOM + "content").text
        self.assertEqual(content, post_html(self.port, "/p23.md"))
        self.assertIn("A &amp; B &lt; C, and a ]]&gt; here.", content)
        self.assertIn("<div>raw <b>html</b> &copy;</div>", content)
        self.assertNotIn(b"]]>", r.body)

    def test_feed_is_rendered_once_and_kept(self):
        first = self.get("/feed.xml").body
        self.assertEqual(self.get("/feed.xml").body, first)
        head = self.get("/feed.xml", method="HEAD")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("Content-Length"), str(len(first)))

    def test_titles_fall_back_to_the_link(self):
        site = Site(files={"posts/1_plain.md": "no heading\n"})
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            feed = ET.fromstring(fetch(site.port, target="/feed.xml").body)
            entry = feed.find(ATOM + "entry")
            self.assertEqual(entry.find(ATOM + "title").text, "/plain.md")
        finally:
            server.stop()
            site.remove()


class FeedWithoutDomain(ServerCase):
    files = {"posts/1_a.md": "# A\n"}
    config_changes = {"ServerDomain": ""}

    def test_links_are_relative(self):
        r = self.get("/feed.xml")
        self.assertEqual(xmllint(r.body)[0], 0)
        entry = ET.fromstring(r.body).find(ATOM + "entry")
        self.assertEqual(entry.find(ATOM + "id").text, "/a.md")
        self.assertEqual(entry.find(ATOM + "link").get("href"), "/a.md")


ROOT = {
    "posts/1_a.md": "# A\n",
    "root/robots.txt": "User-agent: *\nDisallow: /private/\n",
    "root/sitemap.xml": "<urlset/>\n",
    "root/sub/deeper.txt": "not served: only files directly inside root/",
    "root/.well-known/acme-challenge/early": "early token",
}


class RootFiles(ServerCase):
    files = ROOT

    def test_files_directly_inside_root(self):
        r = self.get("/robots.txt")
        self.assertEqual((r.status, r.body), (200, ROOT["root/robots.txt"].encode()))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertIn("xml", self.get("/sitemap.xml").header("Content-Type"))
        main = self.get("/").body
        self.assertEqual(self.get("/sub/deeper.txt").body, main)
        self.assertEqual(self.get("/root/robots.txt").body, main)

    def test_ranges_and_conditionals(self):
        r = self.get("/robots.txt", headers={"Range": "bytes=0-9"})
        self.assertEqual((r.status, r.body), (206, b"User-agent"))
        self.assertEqual(r.header("Content-Range"), "bytes 0-9/%d" % len(ROOT["root/robots.txt"]))
        modified = self.get("/robots.txt").header("Last-Modified")
        self.assertEqual(email.utils.parsedate_to_datetime(modified).tzname(), "UTC")
        r = self.get("/robots.txt", headers={"If-Modified-Since": modified})
        self.assertEqual((r.status, r.body), (304, b""))

    def test_well_known_files_even_those_written_later(self):
        self.assertEqual(self.get("/.well-known/acme-challenge/early").body, b"early token")
        # An ACME client writes its token while the server runs.
        self.site.write("root/.well-known/acme-challenge/late", "late token")
        self.assertEqual(self.get("/.well-known/acme-challenge/late").body, b"late token")
        for folder in ("/.well-known/", "/.well-known/acme-challenge/",
                       "/.well-known/acme-challenge"):
            r = self.get(folder)
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), folder)
        self.assertEqual(self.get("/.well-known/missing").status, 404)
        r = self.get("/.well-known")
        self.assertEqual((r.status, r.header("Location")), (301, "/.well-known/"))


class WithoutRootOrFunctions(ServerCase):
    """The site of the other end-to-end tests: no root/, templates without the functions."""

    files = {"posts/1_a.md": "# A\n"}

    def test_root_paths_show_the_main_page(self):
        main = self.get("/")
        self.assertRegex(main.body.decode(),
                         r"^<html><title>main</title><p>main v=\d+ r=\d+</p></html>\n$")
        for path in ("/robots.txt", "/.well-known/acme-challenge/x", "/.well-known"):
            r = self.get(path)
            self.assertEqual((r.status, r.body), (200, main.body), path)


class StartupRefusesCollisions(unittest.TestCase):
    def test_root_file_with_a_posts_path(self):
        site = Site(files={"posts/1_x.md": "# X\n", "root/x.md": "shadow"})
        try:
            server = Server(site)
            self.assertEqual(server.run_to_exit(), 1, server.stderr())
            last = server.log_lines()[-1]
            self.assertIn('"root/x.md"', last)
            self.assertIn('the post "/x.md"', last)
            self.assertNotIn("Run on", server.stderr())
        finally:
            site.remove()

    def test_root_feed_takes_the_path(self):
        site = Site(files={"posts/1_x.md": "# X\n", "root/feed.xml": "<mine/>\n"})
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            r = fetch(site.port, target="/feed.xml")
            self.assertEqual((r.status, r.body), (200, b"<mine/>\n"))
        finally:
            server.stop()
            site.remove()


FUNCS_MAIN = ('<ul>{{range recent 2}}<li><a href="{{.Link}}">{{title .Data}}</a> '
              '<time datetime="{{date "2006-01-02T15:04:05Z07:00" .Timestamp}}">'
              '{{date "Mon, 2 January 2006" .Timestamp}}</time></li>{{end}}</ul>\n')
FUNCS_POST = "<title>{{title .data}}</title>{{date \"_2 Jan 06 3:04pm\" .modTimestamp}}\n"


class TemplateFunctions(ServerCase):
    files = {
        "templates/main.gohtml": FUNCS_MAIN,
        "templates/post.gohtml": FUNCS_POST,
        "templates/posts.gohtml": POSTS_TPL,
        "posts/1700000000_new.md": "# New &amp; <em>shiny</em>\n",
        "posts/1600000000_mid.md": "Intro\n\n## Middle <one>\n",
        "posts/1500000000_old.md": "# Old\n",
    }

    def test_main_page_lists_the_newest(self):
        self.assertEqual(self.get("/").body.decode(), (
            '<ul><li><a href="/new.md">New &amp; shiny</a> <time datetime="2023-11-14T22:13:20Z">'
            'Tue, 14 November 2023</time></li><li><a href="/mid.md">Middle</a> '
            '<time datetime="2020-09-13T12:26:40Z">Sun, 13 September 2020</time></li></ul>\n'))

    def test_post_page_has_its_title(self):
        self.assertEqual(self.get("/new.md").body.decode(),
                         "<title>New &amp; shiny</title>14 Nov 23 10:13pm\n")

    def test_a_wrong_argument_answers_500_naming_the_function(self):
        site = Site(files={"templates/main.gohtml": '{{date "2006" "soon"}}'})
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            r = fetch(site.port, target="/")
            self.assertEqual(r.status, 500)
            self.assertIn(b"error calling date: ", r.body)
        finally:
            server.stop()
            site.remove()


if __name__ == "__main__":
    unittest.main()
