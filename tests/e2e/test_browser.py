"""The example site in a real browser: headless Chromium loads the main page, the first index
page and a post from the running binary, the DOM is checked after the script has run, console
messages are collected, and screenshots are saved under the build folder for a person to see."""

import base64
import html.parser
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from porch_e2e import ARTIFACTS, EXAMPLE, Server, Site, fetch, porch_env, wait_compressed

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
        cls.by_age = ["/" + n.split("_", 1)[1]
                      for n in sorted(posts, key=lambda n: -int(n.split("_")[0]))]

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
        # The script took the answer of /api/lastfm: "None" (Last.fm is out of reach here), so
        # the placeholder is gone and the line stays hidden.
        self.assertEqual(parsed.ids.get("now-playing"), "", path)
        self.assertRegex(dom, r'<p class="now-playing" hidden(="")?>', path)
        self.assertNotIn("…", dom.split('id="now-playing"')[1][:40])
        # Every date was written by the server, without the script: a machine-readable datetime
        # and a readable text, in the page as it was sent.
        sent = fetch(self.site.port, target=path).body.decode()
        times = re.findall(r'<time datetime="([^"]*)">([^<]*)</time>', sent)
        self.assertEqual(len(times), sent.count("<time"), path)
        self.assertTrue(times, path)
        for stamp, text in times:
            self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertRegex(text, r"^\d{1,2} [A-Z][a-z]+ \d{4}(, \d\d:\d\d UTC)?$")
            self.assertIn(text, dom)
        # The feed is announced on every page.
        self.assertIn('<link rel="alternate" type="application/atom+xml" title="porch.example" '
                      'href="/feed.xml">', sent)
        return parsed, dom

    def post_heading(self, link):
        """The text of the post's first "# " line, without a "{#id}"."""
        name = [n for n in os.listdir(os.path.join(EXAMPLE, "posts"))
                if n.split("_", 1)[1] == link[1:]][0]
        with open(os.path.join(EXAMPLE, "posts", name), encoding="utf-8") as f:
            heading = re.search(r"^# (.+)$", f.read(), re.M).group(1)
        return re.sub(r"\s*\{#[^}]*\}\s*$", "", heading).strip()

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
        self.assertIn("/feed.xml", hrefs)
        # The newest posts, newest first, each under its own heading's text.
        recent = [(a[0], a[2]) for a in dom.anchors if "recent-link" in a[1]]
        self.assertEqual([r[0] for r in recent], self.by_age[:3])
        for link, text in recent:
            self.assertEqual(text, self.post_heading(link), link)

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
        heading = self.post_heading(self.newest)
        self.assertEqual(dom.title, heading + " · porch.example")
        sent = fetch(self.site.port, target=self.newest).body.decode()
        self.assertIn("<title>%s · porch.example</title>" % heading, sent, "the server's title")
        self.assertIn('<div class="post-body"><h1', raw)

    def test_pages_arrive_compressed_and_revalidate(self):
        # Chromium asks for brotli; the pages it shows came as porch's stored brotli forms (the
        # example's assets have no stored forms, and /api/lastfm is never compressed, so an
        # encoded answer is a page). Loaded again from the same profile, a page is revalidated
        # with its ETag and answered 304.
        browser = Browser()  # an empty cache
        # porch makes a page's first brotli form apart and meanwhile answers with what it has.
        wait_compressed(self.site.port, ["/", "/posts/0", self.newest], ("br",))
        try:
            for path in ("/", "/posts/0", self.newest):
                for load in ("first", "again"):
                    with self.subTest(path=path, load=load):
                        netlog = os.path.join(browser.profile, "netlog-%s.json" % load)
                        code, dom, _ = browser.run(self.base + path, "--dump-dom",
                                                   "--log-net-log=" + netlog)
                        self.assertEqual(code, 0)
                        self.assertIn("porch.example", Dom(dom).title)
                        with open(netlog, encoding="utf-8", errors="replace") as f:
                            log = f.read()
                        self.assertRegex(log, r'"Accept-Encoding: [^"]*\bbr\b')
                        if load == "first":
                            self.assertIn('"Content-Encoding: br"', log)
                        else:
                            self.assertRegex(log, r'"If-None-Match: \\"[0-9a-f]+-[0-9a-f]+\\""')
                            self.assertIn('"HTTP/1.1 304 Not Modified"', log)
        finally:
            browser.close()

    def test_not_found_page(self):
        # The example site has a 404 page: a link that leads nowhere, an index page past the last
        # and a post link without ".md" get it with status 404, the site's own look and a way
        # home; a missing asset keeps the plain 404.
        sent = fetch(self.site.port, target="/no/such/page")
        self.assertEqual(sent.status, 404)
        self.assertEqual(sent.header("Content-Type"), "text/html; charset=utf-8")
        self.assertIsNone(sent.header("ETag"))
        for path in ("/posts/99", self.newest[:-len(".md")], "/hello%20porch"):
            with self.subTest(path):
                again = fetch(self.site.port, target=path)
                self.assertEqual(again.status, 404)
                self.assertEqual(again.body, sent.body)
        missing = fetch(self.site.port, target="/static/img/missing.png")
        self.assertEqual((missing.status, missing.body), (404, b"404 page not found\n"))
        self.assertEqual(fetch(self.site.port, target="/").status, 200)

        code, dump, console = self.browser.run(self.base + "/no/such/page", "--dump-dom")
        self.assertEqual(code, 0)
        # The browser notes the status of the page itself, and nothing else.
        self.assertEqual([l for l in console if "status of 404" not in l], [])
        dom = Dom(dump)
        self.assertEqual(dom.title, "Not found · porch.example")
        self.assertIn(("/", "button"), [(a[0], a[1]) for a in dom.anchors])
        self.assertIn("/posts/0", [a[0] for a in dom.anchors])
        self.assertEqual(dom.ids.get("now-playing"), "")  # the script ran as on every page
        self.assertIn('<meta name="robots" content="noindex">', sent.body.decode())
        out = os.path.join(ARTIFACTS, "not-found-desktop.png")
        code, _, _ = self.browser.run(self.base + "/no/such/page", "--screenshot=" + out,
                                      "--window-size=1280,900")
        self.assertEqual(code, 0)
        self.assertTrue(os.path.getsize(out) > 10000, out)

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
            ("post-hello-desktop", "/hello-porch.md", "--window-size=1280,1300"),
            ("post-punctuation-phone-dark", "/smart-punctuation.md", "--window-size=390,1500",
             "--force-dark-mode", "--blink-settings=preferredColorScheme=0"),
        ]
        for name, path, *extra in shots:
            with self.subTest(name):
                self.shoot(name, path, *extra)


class DevTools:
    """Headless Chromium driven over its DevTools pipe (fds 3 and 4, NUL-terminated JSON);
    `flags` are added to its command line."""

    def __init__(self, flags=()):
        self.profile = tempfile.mkdtemp(prefix="porch-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire_fds():
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile, "--no-proxy-server", "--disable-dev-shm-usage",
                "--hide-scrollbars", "--remote-debugging-pipe", *flags, "about:blank"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        env = porch_env()
        for k in ("https_proxy", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(k, None)
        self.proc = subprocess.Popen(args, env=env, close_fds=False, preexec_fn=wire_fds,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.answers = {}  # URL suffix -> body served in place of the server's answer
        page = next(t for t in self.call("Target.getTargets")["targetInfos"]
                    if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.page(domain + ".enable")

    def _recv(self, deadline):
        while b"\0" not in self.buf:
            ready, _, _ = select.select([self.from_browser], [], [],
                                        max(0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError("chromium did not answer")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise AssertionError("chromium closed its DevTools pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, session=None, **params):
        self.next_id += 1
        my_id = self.next_id
        msg = {"id": my_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + 60
        while True:
            m = self._recv(deadline)
            if m.get("id") == my_id:
                if "error" in m:
                    raise AssertionError("%s: %s" % (method, m["error"]))
                return m["result"]
            self._event(m)

    def _event(self, m):
        if m.get("method") == "Fetch.requestPaused":
            p = m["params"]
            for suffix, body in self.answers.items():
                if p["request"]["url"].endswith(suffix):
                    self.next_id += 1
                    os.write(self.to_browser, json.dumps({
                        "id": self.next_id, "sessionId": self.session,
                        "method": "Fetch.fulfillRequest",
                        "params": {"requestId": p["requestId"], "responseCode": 200,
                                   "responseHeaders": [{"name": "Content-Type",
                                                        "value": "text/plain; charset=utf-8"}],
                                   "body": base64.b64encode(body.encode()).decode()}}).encode()
                        + b"\0")
                    return
        self.events.append(m)

    def answer(self, suffix, body):
        """From now on, requests whose URL ends with suffix get body instead of the server's."""
        self.answers[suffix] = body
        self.page("Fetch.enable", patterns=[{"urlPattern": "*" + s} for s in self.answers])

    def page(self, method, **params):
        return self.call(method, self.session, **params)

    def evaluate(self, expression):
        r = self.page("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        if "exceptionDetails" in r:
            raise AssertionError("script failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def open(self, url, width, height, dark=False):
        """Loads url at the given viewport and colour scheme; waits for the page's script to
        fill in the last track. Returns the console messages, exceptions and log errors."""
        self.page("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=width < 600)
        self.page("Emulation.setEmulatedMedia", features=[
            {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}])
        self.events = []
        self.page("Page.navigate", url=url)
        deadline = time.monotonic() + 30
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            self._event(self._recv(deadline))
        while self.evaluate("(document.getElementById('now-playing') || {}).textContent") == "…":
            if time.monotonic() > deadline:
                raise AssertionError("the script never filled the last track on " + url)
            time.sleep(0.05)
        problems = []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m in ("Runtime.consoleAPICalled", "Runtime.exceptionThrown"):
                problems.append((m, p.get("type"), str(p)[:300]))
            elif m == "Log.entryAdded" and p["entry"]["level"] in ("error", "warning"):
                problems.append((m, p["entry"]["level"], p["entry"].get("text"),
                                 p["entry"].get("url")))
        return problems

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)


# Measures the page as a reader sees it: horizontal overflow, images, and the contrast of text
# against the background it sits on (WCAG's relative luminance).
MEASURE = r"""(() => {
  const rgb = s => (s.match(/[\d.]+/g) || []).map(Number);
  const lum = c => {
    const [r, g, b] = c.slice(0, 3).map(v => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const background = el => {
    for (; el; el = el.parentElement) {
      const c = rgb(getComputedStyle(el).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] > 0.5)) return c;
    }
    return rgb(getComputedStyle(document.body).backgroundColor);
  };
  const contrast = el => {
    const a = lum(rgb(getComputedStyle(el).color)), b = lum(background(el));
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  let worst = {ratio: 99, what: ""};
  const texts = document.querySelectorAll("p, li, dt, dd, td, th, h1, h2, h3, a, time, figcaption, code, span");
  for (const el of texts) {
    if (!el.textContent.trim() || !el.getClientRects().length) continue;
    const r = contrast(el);
    if (r < worst.ratio) worst = {ratio: r, what: el.tagName + "." + el.className + ": " + el.textContent.trim().slice(0, 40)};
  }
  const wide = [...document.querySelectorAll("body *")]
    .filter(el => el.getBoundingClientRect().right > innerWidth + 1 && !el.closest("pre, table"))
    .map(el => el.tagName + "." + el.className).slice(0, 5);
  return {
    overflow: document.documentElement.scrollWidth - innerWidth,
    wide,
    brokenImages: [...document.images].filter(i => !i.complete || !i.naturalWidth).map(i => i.src),
    bodyBackground: lum(rgb(getComputedStyle(document.body).backgroundColor)),
    worst,
  };
})()"""


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/install-deps adds it)")
class ExampleSiteReadsWell(unittest.TestCase):
    """Every page of the example site on a phone in daylight and on a desktop in dark mode: no
    console message or failed load, nothing wider than the screen, readable contrast."""

    @classmethod
    def setUpClass(cls):
        cls.site = Site.copy_of(EXAMPLE)
        cls.server = Server(cls.site).start()
        cls.server.wait_ready(cls.site.port)
        cls.base = "http://127.0.0.1:%d" % cls.site.port
        cls.tools = DevTools()

    @classmethod
    def tearDownClass(cls):
        cls.tools.close()
        cls.server.stop()
        cls.site.remove()

    def test_last_track_is_shown_as_text(self):
        # A track title from Last.fm is outside text: markup in it must stay text on the page.
        title = '<img src=x onerror="document.title=1">Song & "Band" - <b>Artist</b>'
        self.tools.answer("/api/lastfm", title)
        try:
            problems = self.tools.open(self.base + "/", 1280, 900)
            self.assertEqual(problems, [])
            shown = self.tools.evaluate(
                "[document.getElementById('now-playing').textContent,"
                " document.getElementById('now-playing').children.length, document.title,"
                " document.querySelector('.now-playing').hidden]")
            self.assertEqual(shown, [title, 0, "porch.example · notes from the porch", False])
        finally:
            self.tools.answers.clear()
            self.tools.page("Fetch.disable")

    def test_no_last_track_shows_nothing(self):
        # "None" (before Last.fm first answers) or an empty answer hides the line; a track shows.
        footer = ("[document.querySelector('.now-playing').hidden,"
                  " document.querySelector('.site-footer').innerText]")
        cases = [("None", True), ("", True), (" None\n", True), ("Nonesuch - Band", False)]
        try:
            for answer, hidden in cases:
                with self.subTest(answer=answer):
                    self.tools.answer("/api/lastfm", answer)
                    self.assertEqual(self.tools.open(self.base + "/", 390, 844), [])
                    is_hidden, text = self.tools.evaluate(footer)
                    self.assertEqual(is_hidden, hidden)
                    self.assertEqual("LAST PLAYED" in text.upper(), not hidden, text)
                    if hidden:
                        self.assertNotIn("None", text)
                    else:
                        self.assertIn(answer, text)
        finally:
            self.tools.answers.clear()
            self.tools.page("Fetch.disable")

    def test_tables(self):
        # Cells keep the alignment the Markdown gave them, header cells included.
        misaligned = """[...document.querySelectorAll('.post-body th, .post-body td')].filter(
            c => getComputedStyle(c).textAlign.replace('-webkit-', '').replace('start', 'left') !==
                 (c.getAttribute('align') || 'left')).map(
            c => c.tagName + ' ' + c.textContent)"""
        aligned = "document.querySelectorAll('.post-body th[align=right]').length"
        edges = """[...document.querySelectorAll('.post-body table')].map(t =>
            [t.scrollWidth > t.clientWidth, t.className, getComputedStyle(t).maskImage])"""
        for width in (390, 1280):
            with self.subTest(width=width):
                self.assertEqual(self.tools.open(self.base + "/tea-tables.md", width, 900), [])
                self.assertGreater(self.tools.evaluate(aligned), 0)
                self.assertEqual(self.tools.evaluate(misaligned), [])
                tables = self.tools.evaluate(edges)
                if width > 1000:
                    # Nothing scrolls on a desktop, and nothing fades.
                    self.assertTrue(all(t == [False, "", "none"] for t in tables), tables)
                    continue
                # On a phone the widest table scrolls: its right edge fades, then, scrolled to
                # the end, its left edge alone.
                wide = [i for i, t in enumerate(tables) if t[0]]
                self.assertTrue(wide, tables)
                for i in wide:
                    self.assertEqual(tables[i][1], "scrolls-right")
                    self.assertIn("gradient", tables[i][2])
                i = wide[0]
                self.assertEqual(self.tools.evaluate("""new Promise(done => {
                    const t = document.querySelectorAll('.post-body table')[%d];
                    t.addEventListener('scroll', () => requestAnimationFrame(
                        () => done(t.className)), {once: true});
                    t.scrollLeft = t.scrollWidth;
                })""" % i), "scrolls-left")

    def test_every_page(self):
        posts = ["/" + n.split("_", 1)[1] for n in sorted(os.listdir(os.path.join(EXAMPLE, "posts")))]
        for path in ["/", "/posts/0", "/posts/1"] + posts:
            for width, height, dark in ((390, 844, False), (1280, 900, True)):
                with self.subTest(path=path, width=width, dark=dark):
                    problems = self.tools.open(self.base + path, width, height, dark)
                    self.assertEqual(problems, [])
                    m = self.tools.evaluate(MEASURE)
                    self.assertLessEqual(m["overflow"], 0, m["wide"])
                    self.assertEqual(m["brokenImages"], [])
                    if dark:
                        self.assertLess(m["bodyBackground"], 0.05, "a dark background")
                    else:
                        self.assertGreater(m["bodyBackground"], 0.8, "a light background")
                    self.assertGreaterEqual(m["worst"]["ratio"], 4.5, m["worst"])


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/install-deps adds it)")
class ShortUnclosedPostsInChromium(unittest.TestCase):
    """Short posts that leave an element open (a textarea, emphasis in a div) on the index page:
    every card, the pagination and the footer stand where the template puts them."""

    def test_index_page_stays_whole(self):
        site = Site.copy_of(EXAMPLE)
        site.write("posts/1720000000_form-draft.md", "A form to come: <textarea>type here\n")
        site.write("posts/1720000100_note.md", '<div class="note"><em>An open note\n')
        server = Server(site).start()
        tools = DevTools()
        try:
            server.wait_ready(site.port)
            self.assertEqual(tools.open("http://127.0.0.1:%d/posts/0" % site.port, 1280, 900), [])
            page = tools.evaluate("""[
                document.querySelectorAll('.post-card').length,
                [...document.querySelectorAll('.post-card')].map(
                    c => c.parentElement.parentElement.className),
                document.querySelectorAll('textarea').length,
                document.querySelector('nav.pagination').parentElement.tagName,
                [...document.querySelectorAll('nav.pagination a')].map(a => a.textContent),
                document.querySelector('.site-footer').parentElement.tagName,
                document.querySelector('.preview .note em').textContent,
                getComputedStyle(document.querySelector('nav.pagination')).fontStyle]""")
            self.assertEqual(page, [5, ["post-list"] * 5, 0, "MAIN", ["<-", "->"], "BODY",
                                    "An open note\n", "normal"])
        finally:
            tools.close()
            server.stop()
            site.remove()


if __name__ == "__main__":
    unittest.main()
