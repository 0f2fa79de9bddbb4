"""Reloading a running site: SIGHUP under continuous load, edits that break the site (which go on
serving the old one byte for byte), and `porch --check`."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from porch_e2e import (EXAMPLE, PORCH_BIN, Conn, Server, Site, base_config, fetch, free_port,
                       porch_env, raw_request)

# Templates whose pages depend only on the posts, so the test knows every page of every
# generation of the site in advance.
PLAIN = {
    "templates/main.gohtml": "main:{{range recent 100}} {{.Link}}{{end}}\n",
    "templates/posts.gohtml": "index:{{range .posts}} {{.Link}}{{end}}\n",
    "templates/post.gohtml": "post:{{.data}}",
}


class Generations:
    """The site's posts at each generation: generation g adds p<g>, rewrites p<g-1> and removes
    p<g-3>, so a reload adds, changes and removes."""

    def posts(self, g):
        out = {}
        for i in range(max(0, g - 2), g + 1):
            out[i] = "p%d as of generation %d" % (i, max(i, min(g, i + 1)))
        return out

    def write(self, site, g):
        for i, text in self.posts(g).items():
            site.write("posts/%d_p%d.md" % (1700000000 + i, i), text + "\n")
        gone = site.path("posts/%d_p%d.md" % (1700000000 + g - 3, g - 3))
        if g >= 3 and os.path.exists(gone):
            os.remove(gone)

    def pages(self, g):
        """path -> body of generation g."""
        posts = self.posts(g)
        newest = ["/p%d.md" % i for i in sorted(posts, reverse=True)]
        main = ("main:" + "".join(" " + l for l in newest) + "\n").encode()
        pages = {"/": main, "/posts/0": ("index:" + "".join(" " + l for l in newest) +
                                         "\n").encode()}
        for i, text in posts.items():
            pages["/p%d.md" % i] = ("post:<p>%s</p>\n" % text).encode()
        return pages

    def page(self, g, path):
        # A post not in this generation is answered by the main page, which takes every path.
        pages = self.pages(g)
        return pages.get(path, pages["/"])


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def reload_lines(server):
    return [l for l in server.log_lines() if " reloaded in " in l]


def failed_lines(server):
    return [l for l in server.log_lines() if " reload failed" in l]


def wait_count(server, lines_of, n, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        lines = lines_of(server)
        if len(lines) >= n:
            return lines
        if time.monotonic() > deadline:
            raise AssertionError("%d lines expected, %d there; stderr:\n%s" %
                                 (n, len(lines), server.stderr()[-4000:]))
        time.sleep(0.01)


class ReloadUnderLoad(unittest.TestCase):
    RELOADS = 100

    def test_hundred_reloads_under_load_fail_no_request(self):
        gens = Generations()
        site = Site(files=dict(PLAIN, **{"posts/.keep": None}), config=None)
        site.write("config.json", json.dumps(dict(base_config(site.port),
                                                  PostsMaxCountOnPage=100)))
        gens.write(site, 0)
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            committed = [0]  # the generation whose "reloaded" line the driver has seen
            stop = threading.Event()
            problems, counts = [], [0]
            lock = threading.Lock()

            def client(keep_alive, seed):
                conn = None
                n = seed
                while not stop.is_set():
                    n += 1
                    g0 = committed[0]
                    paths = ["/", "/posts/0", "/p%d.md" % g0, "/p%d.md" % max(0, g0 - 1),
                             "/p%d.md" % (g0 + 1)]
                    path = paths[n % len(paths)]
                    try:
                        if keep_alive:
                            if conn is None:
                                conn = Conn(site.port)
                            conn.send(raw_request("GET", path))
                            r = conn.read_response()
                        else:
                            r = fetch(site.port, target=path)
                    except OSError as e:
                        with lock:
                            problems.append("%s: %r" % (path, e))
                        conn = None
                        continue
                    g1 = committed[0]
                    allowed = {gens.page(g, path) for g in range(g0, g1 + 2)}
                    with lock:
                        counts[0] += 1
                        if r is None or r.status != 200:
                            problems.append("%s: %r" % (path, r))
                        elif r.body not in allowed:
                            problems.append("%s between generations %d and %d: %r" %
                                            (path, g0, g1 + 1, r.body))
                if conn:
                    conn.close()

            threads = [threading.Thread(target=client, args=(i % 2 == 0, i)) for i in range(6)]
            for t in threads:
                t.start()
            try:
                for g in range(1, self.RELOADS + 1):
                    gens.write(site, g)
                    server.proc.send_signal(signal.SIGHUP)
                    lines = wait_count(server, reload_lines, g)
                    committed[0] = g
                    # Once the line is there, the new post is served.
                    r = fetch(site.port, target="/p%d.md" % g)
                    self.assertEqual(r.body, gens.page(g, "/p%d.md" % g), lines[-1])
            finally:
                stop.set()
                for t in threads:
                    t.join()
            self.assertEqual(problems[:10], [])
            self.assertGreater(counts[0], self.RELOADS)
            self.assertIsNone(server.proc.poll())
            self.assertRegex(reload_lines(server)[-1],
                             r"reloaded in \d+ms: 1 post added, 1 changed, 1 removed$")
            self.assertEqual(failed_lines(server), [])
        finally:
            server.stop()
            site.remove()


class BrokenEdits(unittest.TestCase):
    """Each broken edit leaves every page exactly as it was served (rendering time included,
    so nothing was rendered again), and the log names the file; a later good reload recovers."""

    def test_a_broken_edit_keeps_the_old_site(self):
        site = Site(files={"posts/1700000000_hello.md": "# Hello\n\nworld\n"})
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            paths = ["/", "/posts/0", "/hello.md", "/feed.xml"]
            before = {p: fetch(site.port, target=p).body for p in paths}
            # A rendering in a later second would differ in its renderingTimestamp.
            second = int(time.time())
            while int(time.time()) == second:
                time.sleep(0.02)
            config = read(site.path("config.json"))
            cases = [
                ("templates/main.gohtml", "<p>{{ if .version }</p>", r"main\.gohtml:1"),
                ("templates/post.gohtml", "<a href=\"{{.data}}", r"post\.gohtml"),
                ("posts/hello.md", "no timestamp in this name", r"posts/hello\.md"),
                ("config.json", config.replace('"PostsDir"', '"PostsDir" "'),
                 r"config\.json at line \d+"),
            ]
            failures = 0
            for rel, broken, names in cases:
                with self.subTest(rel):
                    path = site.path(rel)
                    saved = read(path) if os.path.exists(path) else None
                    site.write(rel, broken)
                    server.proc.send_signal(signal.SIGHUP)
                    failures += 1
                    line = wait_count(server, failed_lines, failures)[-1]
                    self.assertRegex(line, names)
                    for p in paths:
                        self.assertEqual(fetch(site.port, target=p).body, before[p], p)
                    if saved is None:
                        os.remove(path)
                    else:
                        site.write(rel, saved)
            server.proc.send_signal(signal.SIGHUP)
            wait_count(server, reload_lines, 1)
            self.assertNotEqual(fetch(site.port, target="/").body, before["/"])
            self.assertEqual(reload_lines(server)[0].split(": ", 1)[1], "nothing changed")
        finally:
            server.stop()
            site.remove()


class Watch(unittest.TestCase):
    """With Watch, saving a file the way editors do (a temporary file renamed over the old one)
    reloads the site by itself."""

    def wait_body(self, port, path, want, within):
        deadline = time.monotonic() + within
        while True:
            body = fetch(port, target=path).body
            if body == want:
                return
            if time.monotonic() > deadline:
                self.fail("%s still %r after %.1fs, not %r" % (path, body, within, want))
            time.sleep(0.02)

    def save(self, site, rel, text):
        """Writes a temporary file beside `rel` and renames it over `rel`."""
        tmp = site.path(os.path.join(os.path.dirname(rel), "." + os.path.basename(rel) + ".tmp"))
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(tmp, site.path(rel))

    def test_an_editor_style_save_is_served_within_a_second(self):
        site = Site(files=dict(PLAIN, **{"posts/1700000000_hello.md": "hello\n"}))
        site.write("config.json", json.dumps(dict(site.config, Watch=True)))
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            server.wait_log(r"Watch is true in config\.json")
            self.assertEqual(fetch(site.port, target="/hello.md").body, b"post:<p>hello</p>\n")
            self.save(site, "posts/1700000000_hello.md", "hello again\n")
            self.wait_body(site.port, "/hello.md", b"post:<p>hello again</p>\n", within=1.0)
            # A folder moved in with a post, a post saved into that folder afterwards, and a
            # template.
            site.write(".incoming/1700000100_later.md", "later\n")
            os.rename(site.path(".incoming"), site.path("posts/2024"))
            self.wait_body(site.port, "/later.md", b"post:<p>later</p>\n", within=1.0)
            self.save(site, "posts/2024/1700000200_last.md", "last\n")
            self.wait_body(site.port, "/last.md", b"post:<p>last</p>\n", within=1.0)
            self.save(site, "templates/post.gohtml", "POST:{{.data}}")
            self.wait_body(site.port, "/later.md", b"POST:<p>later</p>\n", within=1.0)
            # A save that breaks the site keeps it; the fix is picked up.
            self.save(site, "templates/post.gohtml", "{{ if }")
            server.wait_log(r"reload failed.*post\.gohtml")
            self.assertEqual(fetch(site.port, target="/later.md").body, b"POST:<p>later</p>\n")
            self.save(site, "templates/post.gohtml", "fixed:{{.data}}")
            self.wait_body(site.port, "/later.md", b"fixed:<p>later</p>\n", within=1.0)
            # The server's own output in the site folder (the log) reloads nothing: one reload
            # per save, and none for the requests logged meanwhile.
            for _ in range(20):
                fetch(site.port, target="/")
            self.save(site, "config.json", json.dumps(dict(site.config, Watch=True,
                                                           PostsMaxCountOnPage=1)))
            server.wait_log(r"reloaded in \d+ms: settings changed \(PostsMaxCountOnPage\)")
            self.assertEqual(len(reload_lines(server)), 6, server.stderr())
            # Watch turned off by a reload: the watcher stops.
            self.save(site, "config.json", json.dumps(dict(site.config, Watch=False)))
            server.wait_log(r"reloaded in \d+ms: settings changed \(PostsMaxCountOnPage, Watch\)")
            self.assertIsNone(server.proc.poll())
        finally:
            server.stop()
            site.remove()


def run_check(site_dir, timeout=60):
    return subprocess.run([PORCH_BIN, "--check"], cwd=site_dir, env=porch_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


class Check(unittest.TestCase):
    def test_three_problems_are_all_reported(self):
        site = Site(files={
            "posts/1700000000_fine.md": "fine\n",
            "posts/hello.md": "a post without its timestamp\n",
            "templates/post.gohtml": "<p>{{ range .data }</p>",
        })
        cfg = dict(site.config, LocalPort="8080", Wtach=True)
        site.write("config.json", json.dumps(cfg))
        try:
            p = run_check(site.dir)
            err = p.stderr.decode()
            self.assertEqual(p.returncode, 1, err)
            self.assertEqual(p.stdout, b"")
            lines = err.splitlines()
            errors = [l for l in lines if l.startswith("error: ")]
            warnings = [l for l in lines if l.startswith("warning: ")]
            self.assertEqual(len(errors), 3, err)
            self.assertRegex(errors[0], r"LocalPort is \"8080\" in config\.json: write the port "
                                        r"with its colon, such as \":8080\"")
            self.assertRegex(errors[1], r"post name parse error: posts/hello\.md")
            self.assertRegex(errors[2], r"post\.gohtml:1")
            self.assertEqual(warnings, ['warning: config.json: "Wtach" is not a setting and is '
                                        'ignored'])
            self.assertEqual(lines[-1], "porch --check: 3 errors, 1 warning")
        finally:
            site.remove()

    def test_a_page_that_fails_to_render_is_an_error(self):
        site = Site(files={"posts/1700000000_fine.md": "fine\n",
                           "templates/post.gohtml": "{{template \"nowhere\" .}}"})
        try:
            p = run_check(site.dir)
            err = p.stderr.decode()
            self.assertEqual(p.returncode, 1, err)
            self.assertRegex(err, r"error: GET /fine\.md answers 500: .*nowhere")
        finally:
            site.remove()

    def test_the_example_site_passes_without_listening(self):
        site = Site.copy_of(EXAMPLE)
        # Its port is taken: a check does not listen, so that is no problem.
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", site.port))
            taken.listen()
            try:
                p = run_check(site.dir)
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                self.assertEqual(p.stderr.decode(), "porch --check: 0 errors, 0 warnings\n")
                self.assertEqual(p.stdout, b"")
            finally:
                site.remove()


if __name__ == "__main__":
    unittest.main()
