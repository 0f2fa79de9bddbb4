"""The example site in a real browser: headless Chromium loads the main page, the first index
page and a post from the running binary, the DOM is checked after the script has run, console
messages are collected, and screenshots are saved under the build folder for a person to see."""

import html.parser
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from porch_e2e import ARTIFACTS, EXAMPLE, Server, Site, porch_env

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


class Dom(html.parser.HTMLParser):
    """Collects what the checks need from a dumped DOM: the title, elements by id with their
    text, anchors with their href and classes."""

    def __init__(self, text):
        super().__init__()
        self.title = ""
        self.ids = {}
        self.anchors = []  # (href, class, text)
        self.stack = []  # (tag, id, class, href, text parts)
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("meta", "link", "img", "br", "hr", "input", "source"):
            return
        self.stack.append([tag, a.get("id"), a.get("class") or "", a.get("href"), []])

    def handle_endtag(self, tag):
        while self.stack:
            t, ident, cls, href, parts = self.stack.pop()
            text = "".join(parts)
            if self.stack:
                self.stack[-1][4].append(text)
            if t == "title":
                self.title = text
            if ident:
                self.ids[ident] = text
            if t == "a":
                self.anchors.append((href, cls, text.strip()))
            if t == tag:
                break

    def handle_data(self, data):
        if self.stack:
            self.stack[-1][4].append(data)


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="porch-chromium-")

    def run(self, url, *extra):
        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile, "--no-proxy-server", "--disable-dev-shm-usage",
                "--enable-logging=stderr", "--v=0", "--virtual-time-budget=5000",
                "--hide-scrollbars"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        env = porch_env()
        for k in ("https_proxy", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(k, None)
        p = subprocess.run(args + list(extra) + [url], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        console = [l for l in p.stderr.decode("utf-8", "replace").splitlines()
                   if ":CONSOLE" in l]
        return p.returncode, p.stdout.decode("utf-8", "replace"), console

    def close(self):
        shutil.rmtree(self.profile, ignore_errors=True)


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/install-deps adds it)")
class ExampleSiteInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site.copy_of(EXAMPLE)
        cls.server = Server(cls.site).start()
        cls.server.wait_ready(cls.site.port)
        cls.base = "http://127.0.0.1:%d" % cls.site.port
        cls.browser = Browser()
        os.makedirs(ARTIFACTS, exist_ok=True)
        posts = sorted(os.listdir(os.path.join(EXAMPLE, "posts")))
        cls.newest = "/" + posts[-1].split("_", 1)[1]

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()
        cls.site.remove()

    def load(self, path):
        code, dom, console = self.browser.run(self.base + path, "--dump-dom")
        self.assertEqual(code, 0)
        self.assertEqual(console, [], "console messages on " + path)
        parsed = Dom(dom)
        # The script replaced the placeholder with the answer of /api/lastfm, as text.
        self.assertEqual(parsed.ids.get("now-playing"), "None", path)
        self.assertNotIn("…", dom.split('id="now-playing"')[1][:40])
        # Every date was filled in by the script.
        self.assertNotRegex(dom, r"<time [^>]*data-unix=\"\d+\"[^>]*></time>")
        return parsed, dom

    def shoot(self, name, path, *extra):
        out = os.path.join(ARTIFACTS, name + ".png")
        if os.path.exists(out):
            os.remove(out)
        code, _, console = self.browser.run(self.base + path, "--screenshot=" + out, *extra)
        self.assertEqual(code, 0)
        self.assertEqual(console, [])
        self.assertTrue(os.path.getsize(out) > 10000, out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_main_page(self):
        dom, _ = self.load("/")
        self.assertEqual(dom.title, "porch.example · notes from the porch")
        hrefs = {a[0] for a in dom.anchors}
        self.assertIn("/posts/0", hrefs)
        self.assertIn("/", hrefs)

    def test_index_page(self):
        dom, raw = self.load("/posts/0")
        self.assertEqual(dom.title, "Posts · porch.example")
        links = [a[0] for a in dom.anchors if "post-link" in a[1]]
        posts = sorted(os.listdir(os.path.join(EXAMPLE, "posts")), key=lambda n: -int(n.split("_")[0]))
        expected = ["/" + n.split("_", 1)[1] for n in posts][:5]
        self.assertEqual(links, expected, "the five newest posts, newest first")
        pages = [a for a in dom.anchors if a[0] and a[0].startswith("/posts/") and a[2] in ("<-", "->")]
        self.assertEqual([(a[0], a[2]) for a in pages], [("/posts/1", "<-"), ("/posts/1", "->")])
        self.assertEqual(raw.count('class="post-card"'), 5)

    def test_post_page(self):
        dom, raw = self.load(self.newest)
        self.assertRegex(dom.title, r"^.+ · porch\.example$")
        self.assertNotEqual(dom.title, "A post · porch.example", "the script took the heading")
        self.assertIn('<div class="post-body"><h1', raw)

    def test_screenshots(self):
        shots = [
            ("main-desktop", "/", "--window-size=1280,1000"),
            ("index-desktop", "/posts/0", "--window-size=1280,2250"),
            ("post-tables-desktop", "/tea-tables.md", "--window-size=1280,1500"),
            ("post-code-phone", "/code-notes.md", "--window-size=390,1800"),
            ("main-phone", "/", "--window-size=390,1100"),
            ("index-phone-dark", "/posts/0", "--window-size=390,1800", "--force-dark-mode",
             "--blink-settings=preferredColorScheme=0"),
            ("post-math-dark", "/little-math.md", "--window-size=1280,1300", "--force-dark-mode",
             "--blink-settings=preferredColorScheme=0"),
            ("post-glossary-desktop", "/porch-glossary.md", "--window-size=1280,1300"),
        ]
        for name, path, *extra in shots:
            with self.subTest(name):
                self.shoot(name, path, *extra)


if __name__ == "__main__":
    unittest.main()
