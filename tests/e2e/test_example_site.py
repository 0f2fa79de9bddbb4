"""The bundled example site and the documentation that describes it: the config, the posts and
what they show of the Markdown dialect, every link and asset of the served pages, the README's
examples (run through porch-md and against the server) and the systemd unit."""

import configparser
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from porch_e2e import (DURATION, EXAMPLE, PORCH_MD, ROOT, STAMP, Server, Site, base_config, fetch,
                       free_port)

README = os.path.join(ROOT, "README.md")
UNIT = os.path.join(ROOT, "deploy", "server.service")
KEYS = ["PostsDir", "PostsMaxCountOnPage", "AssetsDir", "TemplatesDir", "TemplatesExt", "LocalIP",
        "LocalPort", "ServerIP", "ServerPort", "ServerDomain", "Port", "LastFMUsername",
        "LastFMToken", "LastFMUpdateInterval"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def md_to_html(text):
    return subprocess.run([PORCH_MD], input=text.encode(), capture_output=True, check=True,
                          timeout=30).stdout.decode()


def squeeze(html):
    return re.sub(r">\s+<", "><", html).strip()


def post_files():
    return sorted(n for n in os.listdir(os.path.join(EXAMPLE, "posts")) if n.endswith(".md"))


class ExampleFiles(unittest.TestCase):
    def test_config(self):
        cfg = json.loads(read(os.path.join(EXAMPLE, "config.json")))
        self.assertEqual(list(cfg), KEYS)
        self.assertEqual((cfg["LocalIP"], cfg["LocalPort"], cfg["ServerIP"], cfg["ServerPort"]),
                         ("127.0.0.1", ":8080", "", ":80"))
        self.assertEqual((cfg["PostsDir"], cfg["AssetsDir"], cfg["TemplatesDir"],
                          cfg["TemplatesExt"], cfg["PostsMaxCountOnPage"]),
                         ("posts", "/static/", "templates", ".gohtml", 5))

    def test_post_names(self):
        names = post_files()
        self.assertGreaterEqual(len(names), 6)
        for n in names:
            self.assertRegex(n, r"^\d{10}_[a-z0-9-]+\.md$")
        self.assertEqual(len({n.split("_")[0] for n in names}), len(names), "distinct times")

    @unittest.skipUnless(os.path.exists(PORCH_MD), "porch-md not built")
    def test_posts_show_the_dialect_and_cut_cleanly(self):
        htmls = {}
        for n in post_files():
            html = md_to_html(read(os.path.join(EXAMPLE, "posts", n)))
            htmls[n] = html
            self.assertTrue(html.startswith("<h1"), n)
            if len(html.encode()) > 500:
                # The example's posts open with a paragraph long enough that the preview's cut
                # falls in its plain text.
                cut = html.encode()[:500].decode("utf-8", "ignore")
                tail = cut[cut.rfind("<"):]
                self.assertTrue(tail.startswith("<p>") and ">" not in tail[3:], (n, tail))
        everything = "".join(htmls.values())
        for feature in ["<figure", "<figcaption>", "<tfoot>", 'colspan="2"', 'align="right"',
                        'class="language-sh"', 'class="language-json"', 'class="language-cpp"',
                        '<span class="math inline">', '<span class="math display">', "<dl>",
                        "<dt>", "<dd>", "&ldquo;", "&rsquo;", "&ndash;", "&mdash;", "&hellip;",
                        "&copy;", "<sup>1</sup>&frasl;<sub>2</sub>", 'target="_blank"',
                        '<h1 id="hello">', "<del>", "<br>", "<blockquote>"]:
            self.assertIn(feature, everything)


class ExampleServed(unittest.TestCase):
    """Every page of the example site and everything it links to answers."""

    def test_crawl(self):
        site = Site.copy_of(EXAMPLE)
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            main = fetch(site.port, target="/").body
            posts = ["/" + n.split("_", 1)[1] for n in post_files()]
            pages = ["/", "/posts/0", "/posts/1"] + posts
            seen = set()
            for page in pages:
                r = fetch(site.port, target=page)
                self.assertEqual(r.status, 200, page)
                if page != "/":
                    self.assertNotEqual(r.body, main, page + " is a page of its own")
                for ref in re.findall(rb'(?:href|src)="(/[^"]*)"', r.body):
                    seen.add(ref.decode().replace("&amp;", "&"))
            for ref in sorted(seen):
                with self.subTest(ref):
                    path = ref.split("#")[0]
                    r = fetch(site.port, target=path)
                    self.assertEqual(r.status, 200)
                    if path.startswith("/static/"):
                        self.assertNotIn("text/html", r.header("Content-Type"))
                    elif path not in ("/",):
                        self.assertNotEqual(r.body, main, "a link that leads nowhere")
            self.assertNotIn("your-lastfm-api-key", server.stderr() + server.stdout())
        finally:
            server.stop()
            site.remove()


class MakeRun(unittest.TestCase):
    def test_example_config_serves_on_8080(self):
        # What `make run` does: the example folder, unchanged, serves on 127.0.0.1:8080.
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 8080))
        except OSError:
            self.skipTest("127.0.0.1:8080 is taken on this machine")
        finally:
            probe.close()
        site = Site.copy_of(EXAMPLE, keep_config=True)
        self.assertEqual(site.port, 8080)
        server = Server(site).start()
        try:
            try:
                server.wait_ready(8080)
            except AssertionError:
                if "in use" in server.stderr():
                    self.skipTest("127.0.0.1:8080 was taken meanwhile")
                raise
            self.assertRegex(server.wait_log("Run on"), r"^porch\.example \| " + STAMP +
                             r" Run on 127\.0\.0\.1:8080$")
            r = fetch(8080, target="/")
            self.assertEqual(r.status, 200)
            self.assertIn(b"<title>porch.example", r.body)
        finally:
            server.stop()
            site.remove()


class Documentation(unittest.TestCase):
    def test_readme_starts_with_the_two_commands(self):
        head = read(README).splitlines()[:6]
        self.assertTrue(any(l.strip().startswith("make run") for l in head), head)
        self.assertTrue(any(l.strip().startswith("make test") for l in head), head)

    def test_readme_config_table_lists_every_key(self):
        section = read(README).split("\n## config.json\n", 1)[1].split("\n## ", 1)[0]
        rows = re.findall(r"^\| `(\w+)` \| (text|integer|boolean) \|", section, re.M)
        # The fourteen keys of every config.json, then the optional ones, which a site that
        # does without them leaves out.
        self.assertEqual([r[0] for r in rows[:len(KEYS)]], KEYS)
        cfg = json.loads(read(os.path.join(EXAMPLE, "config.json")))
        types = {"text": str, "integer": int, "boolean": bool}
        for i, (key, kind) in enumerate(rows):
            example = re.search(r"^\| `%s` \|.*\| `(.*)` \|$" % key, section, re.M).group(1)
            self.assertIs(type(json.loads(example)), types[kind], key)
            if i < len(KEYS) or key in cfg:
                self.assertEqual(json.loads(example), cfg[key], key)

    def test_readme_systemd_steps_make_the_folders_they_fill(self):
        # `useradd --system` makes no home folder: each step that copies into a folder comes
        # after one that makes the folder above it, and the unit's own copy of the steps agrees.
        section = read(README).split("\n### The systemd unit\n", 1)[1].split("\n### ", 1)[0]
        steps = [l.strip() for l in section.splitlines() if l.startswith("    ")]
        unit_steps = [l[1:].strip() for l in read(UNIT).splitlines()
                      if l.startswith("#   ")]
        for where, lines in (("README", steps), ("unit", unit_steps)):
            made = {"/etc/systemd/system", "/usr/local/bin"}
            for line in lines:
                words = line.split("#")[0].split()
                if words[:2] == ["install", "-d"]:
                    made.add(words[-1])
                if words and words[0] in ("cp", "install") and "-d" not in words:
                    target = words[-1].rstrip("/")
                    parent = target if target.startswith("/srv/porch/site/") else \
                        os.path.dirname(target)
                    self.assertTrue(parent in made or
                                    any(parent.startswith(m + "/") for m in made),
                                    "%s: %r copies into a folder no step made" % (where, line))
                    if words[0] == "cp" and "-r" in words:
                        made.add(target)
        self.assertIn("systemctl reload server", section)
        self.assertIn("ExecReload=", read(UNIT))

    @unittest.skipUnless(os.path.exists(PORCH_MD), "porch-md not built")
    def test_readme_markdown_examples(self):
        pairs = re.findall(r"```markdown\n(.*?)```\n+gives\n+```html\n(.*?)```", read(README),
                           re.S)
        self.assertGreaterEqual(len(pairs), 5)
        for md, html in pairs:
            with self.subTest(md):
                self.assertEqual(squeeze(md_to_html(md)), squeeze(html))

    def test_readme_template_snippets_match_the_example(self):
        readme = read(README)
        section = readme.split("\n## Writing templates\n", 1)[1].split("\n## ", 1)[0]
        tdir = os.path.join(EXAMPLE, "templates")
        templates = "".join(read(os.path.join(tdir, n)) for n in sorted(os.listdir(tdir)))
        snippets = re.findall(r"^```\n(.*?)^```$", section, re.M | re.S)
        self.assertGreaterEqual(len(snippets), 2)
        def actions(text):  # trim markers aside
            return {re.sub(r"^\{\{-? ?|-? ?\}\}$", "", a) for a in re.findall(r"\{\{.*?\}\}", text)}

        self.assertLessEqual(actions("".join(snippets)), actions(templates))
        # Every key the example's templates read is one the README's table describes.
        table_keys = set(re.findall(r"\b(version|renderingTimestamp|data|modTimestamp|posts|pagi)\b",
                                    section))
        used = set(re.findall(r"\{\{[^}]*?\.([a-z]\w*)", templates))
        self.assertTrue(used, "the templates read some keys")
        self.assertLessEqual(used, table_keys)

    def test_readme_log_line_examples(self):
        lines = re.findall(r"^    (porch\.example \| .*)$", read(README), re.M)
        self.assertGreaterEqual(len(lines), 2)
        for line in lines:
            self.assertRegex(line, r"^porch\.example \| " + STAMP + " (\S+ \S+ " + DURATION +
                             "|.+)$")
        self.assertTrue(any(re.search(" " + DURATION + "$", l) for l in lines))

    def test_readme_startup_failure_examples(self):
        # Each unprefixed example line of the README is what the binary prints in that case.
        cfg = dict(base_config(free_port()))
        setups = {
            "post name parse error: posts/2025-12-29_new-year.md: a post file is named "
            "TIMESTAMP_link.md, for example 1767000000_new-year.md":
                ({"posts/2025-12-29_new-year.md": "x"}, cfg),
            "open config.json: no such file or directory": ({}, None),
            'json: key "PostsMaxCountOnPage" expects an integer, got a string in config.json':
                ({}, dict(cfg, PostsMaxCountOnPage="5")),
            "template: main.gohtml:3: unexpected EOF":
                ({"templates/main.gohtml": "<!doctype html>\n{{if .version}}<p>open</p>\n"}, cfg),
        }
        examples = re.findall(r"^    " + STAMP + r" (.+)$", read(README), re.M)
        self.assertEqual(sorted(examples), sorted(setups))
        for message, (files, config) in setups.items():
            with self.subTest(message):
                site = Site(files=files, config=config)
                try:
                    server = Server(site)
                    self.assertEqual(server.run_to_exit(), 1)
                    self.assertRegex(server.log_lines()[-1], "^" + STAMP + " " + re.escape(message) + "$")
                finally:
                    site.remove()

    def test_systemd_unit(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read_string(read(UNIT))
        svc = unit["Service"]
        self.assertEqual(svc["Restart"], "on-failure")
        self.assertTrue(svc["User"] and svc["User"] != "root")
        self.assertTrue(svc["WorkingDirectory"].startswith("/"))
        self.assertRegex(svc["ExecStart"], r"^/\S*/porch$", "no arguments: the site is the cwd")
        self.assertEqual(svc["StandardOutput"], "null", "the journal keeps the log alone")
        self.assertIn("network", unit["Unit"].get("After", ""))
        self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")
        self.assertEqual(os.path.basename(UNIT), "server.service", "COUNT reads this unit")
        analyze = shutil.which("systemd-analyze")
        if analyze:
            # Every directive known to systemd (the binary itself is not installed here).
            with tempfile.TemporaryDirectory() as d:
                copy = os.path.join(d, "server.service")
                with open(copy, "w", encoding="utf-8") as f:
                    f.write(re.sub(r"(?m)^ExecStart=.*$", "ExecStart=/bin/true", read(UNIT)))
                p = subprocess.run([analyze, "verify", copy], capture_output=True, text=True,
                                   timeout=60)
                complaints = [l for l in (p.stdout + p.stderr).splitlines() if copy in l]
                self.assertEqual(complaints, [])


if __name__ == "__main__":
    unittest.main()
