"""Start-up outcomes of the binary: every fatal path, the log prefix rule, the address choice."""

import json
import re
import socket
import subprocess
import unittest

from porch_e2e import (DOMAIN, PORCH_BIN, SECRET, STAMP, Conn, Server, Site, base_config, fetch,
                       free_port, porch_env, raw_request)

NO_PREFIX = re.compile("^" + STAMP + " (.+)$")
PREFIXED = re.compile("^" + re.escape(DOMAIN + " | ") + STAMP + " (.+)$")


class StartupFailures(unittest.TestCase):
    """Each case starts the binary in a broken site folder: exit status 1, and the last log line
    is the fatal one, without the domain prefix (nothing before it is prefixed either)."""

    def run_site(self, site):
        server = Server(site)
        code = server.run_to_exit()
        return code, server.log_lines(), server

    def check_fatal(self, files=None, config="default", expect=None, exact=None):
        site = Site(files=files, config=config)
        try:
            code, lines, server = self.run_site(site)
            self.assertEqual(code, 1, lines)
            self.assertTrue(lines, "no log line at all")
            for line in lines:
                self.assertRegex(line, NO_PREFIX, "every start-up line is unprefixed")
                self.assertNotIn(DOMAIN, line)
            message = NO_PREFIX.match(lines[-1]).group(1)
            if exact is not None:
                self.assertEqual(message, exact)
            if expect is not None:
                self.assertRegex(message, expect)
            self.assertNotIn(SECRET, server.stderr() + server.stdout())
            return message
        finally:
            site.remove()

    def test_config_failures(self):
        cases = [
            ("missing", None, r"config\.json"),
            ("not json", "{ PostsDir: posts }", r"."),
            ("empty file", "", r"."),
            ("byte-order mark", "\ufeff" + json.dumps(base_config(free_port())), r"."),
            ("text after the object", json.dumps(base_config(free_port())) + " x", r"."),
            ("page size as a string", json.dumps(dict(base_config(free_port()),
                                                       PostsMaxCountOnPage="5")),
             r"PostsMaxCountOnPage"),
            ("page size with a fraction", json.dumps(base_config(free_port()))
             .replace('"PostsMaxCountOnPage": 2', '"PostsMaxCountOnPage": 2.0'),
             r"PostsMaxCountOnPage"),
            ("number for Port", json.dumps(dict(base_config(free_port()), Port=8080)), r"Port"),
        ]
        for name, config, expect in cases:
            with self.subTest(name):
                self.check_fatal(config=config, expect=expect)

    def test_ip_settings_that_are_no_ip_address(self):
        # Refused before anything is looked up or listened on, naming the key; a host name too.
        local = 'in config.json: write an IP address, such as "127.0.0.1", or "" for every address'
        server = 'in config.json: write an IP address, such as "203.0.113.7", or ""'
        cases = [
            ("octet past 255", {"LocalIP": "127.0.0.300"}, 'LocalIP is "127.0.0.300" ' + local),
            ("host name", {"LocalIP": "localhost"}, 'LocalIP is "localhost" ' + local),
            ("three numbers", {"LocalIP": "127.0.1"}, 'LocalIP is "127.0.1" ' + local),
            ("ServerIP host name", {"ServerIP": "example.org"},
             'ServerIP is "example.org" ' + server),
            ("ServerIP octet past 255", {"ServerIP": "203.0.113.256"},
             'ServerIP is "203.0.113.256" ' + server),
        ]
        for name, changes, message in cases:
            with self.subTest(name):
                self.check_fatal(config=json.dumps(dict(base_config(free_port()), **changes)),
                                 exact=message)

    def test_bad_post_names(self):
        # The message names the file and shows the form, with the rest of the name kept.
        for name, example in [("x.md", "x.md"), ("_x.md", "x.md"), ("5 _x.md", "x.md"),
                              ("1e3_x.md", "x.md"), ("9223372036854775808_x.md", "x.md"),
                              (".md", "post.md"), ("sub/12a_x.md", "x.md"),
                              ("2025-12-29_new-year.md", "new-year.md")]:
            with self.subTest(name):
                self.check_fatal(files={"posts/" + name: "# hi\n"},
                                 exact="post name parse error: posts/%s: a post file is named "
                                       "TIMESTAMP_link.md, for example 1767000000_%s"
                                       % (name, example))
        # Near misses get the name to use; a link a URL cannot carry stops the start at the
        # file, before any route is made for it.
        for name, message in [
                ("1735722000-hello.md", "a post file is named TIMESTAMP_link.md, with an "
                                        "underscore after the number: 1735722000_hello.md"),
                ("1_a b.md", "the link of a post cannot hold a blank; name the file 1_a-b.md")]:
            with self.subTest(name):
                self.check_fatal(files={"posts/" + name: "# hi\n"},
                                 exact="post name parse error: posts/%s: %s" % (name, message))

    def test_folder_settings(self):
        # An empty folder setting names its key; a missing folder also the path looked for.
        port = free_port()
        cases = [
            ("empty PostsDir", dict(base_config(port), PostsDir=""),
             r'^PostsDir is "" in config\.json: set it to the folder of the posts, such as '
             r'"posts"$'),
            ("no PostsDir", {k: v for k, v in base_config(port).items() if k != "PostsDir"},
             r'^PostsDir is "" in config\.json'),
            ("missing PostsDir", dict(base_config(port), PostsDir="no-such-posts"),
             r'^lstat no-such-posts: .+ \(PostsDir is "no-such-posts" in config\.json; looked for '
             r'/.+/no-such-posts\)$'),
            ("empty TemplatesDir", dict(base_config(port), TemplatesDir=""),
             r'^TemplatesDir is "" in config\.json: set it to the folder of the templates, such '
             r'as "templates"$'),
        ]
        for name, cfg, expect in cases:
            with self.subTest(name):
                self.check_fatal(config=cfg, expect=expect)

    def test_json_errors_give_line_and_column(self):
        cfg = json.dumps(base_config(free_port()), indent=2)
        broken = cfg.replace('"PostsDir": "posts",', '"PostsDir": "posts",,')
        before = broken[:broken.index(",,") + 1].split("\n")
        self.check_fatal(config=broken,
                         exact="json: invalid character ',' in config.json at line %d, column %d"
                               % (len(before), len(before[-1]) + 1))

    def test_template_failures(self):
        cases = [
            ("parse error", {"templates/main.gohtml": "<p>{{if .version}}open</p>\n"},
             base_config(free_port()), r"main\.gohtml"),
            ("missing templates dir", {}, dict(base_config(free_port()), TemplatesDir="nope"),
             r"."),
            ("empty extension loads every file", {"templates/notes.txt": "{{ bad"},
             dict(base_config(free_port()), TemplatesExt=""), r"notes\.txt"),
        ]
        for name, files, cfg, expect in cases:
            with self.subTest(name):
                self.check_fatal(files=files, config=cfg, expect=expect)

    def test_route_table_refusals(self):
        # These end start-up after the prefix is set: one prefixed fatal line naming the value.
        cases = [
            ("page size 0", {"PostsMaxCountOnPage": 0}, {}, r"PostsMaxCountOnPage|0"),
            ("page size negative", {"PostsMaxCountOnPage": -3}, {}, r"PostsMaxCountOnPage|-3"),
            ("assets pattern without slashes", {"AssetsDir": "static"}, {}, r"static"),
            ("assets pattern /", {"AssetsDir": "/"}, {}, r"/"),
        ]
        for name, changes, files, expect in cases:
            with self.subTest(name):
                site = Site(files=files, config=dict(base_config(free_port()), **changes))
                try:
                    server = Server(site)
                    self.assertEqual(server.run_to_exit(), 1, server.stderr())
                    lines = server.log_lines()
                    self.assertRegex(lines[-1], PREFIXED)
                    self.assertRegex(PREFIXED.match(lines[-1]).group(1), expect)
                    self.assertFalse(any("Run on" in l for l in lines), lines)
                finally:
                    site.remove()

    def test_port_taken(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        site = Site(port=port)
        try:
            server = Server(site)
            self.assertEqual(server.run_to_exit(), 1)
            lines = server.log_lines()
            self.assertGreaterEqual(len(lines), 2, lines)
            for line in lines:
                self.assertRegex(line, PREFIXED, "lines after InitApp carry the prefix")
            self.assertEqual(PREFIXED.match(lines[-2]).group(1), "Run on 127.0.0.1:%d" % port)
            self.assertNotEqual(PREFIXED.match(lines[-1]).group(1).strip(), "")
            # The settings are written right: the listener's error stands alone.
            self.assertNotIn("config.json", lines[-1])
            self.assertNotIn(SECRET, server.stderr() + server.stdout())
        finally:
            busy.close()
            site.remove()


class OwnerMessages(unittest.TestCase):
    """Start-up goes on, and the log says what will not work and where."""

    def test_warnings_at_start_up_and_a_failed_page(self):
        files = {
            "posts/1_x.md": "one\n",
            "posts/sub/2_x.md": "two\n",
            "templates/post.gohtml": None,
            "templates/posts.gohtml": "<p>posts</p>\n"
                                      "<a href=\"{{if .version}}/a/{{else}}/s?q={{end}}{{.version}}\">",
        }
        site = Site(files=files)
        site.write("config.json", json.dumps(dict(site.config, PostDir="posts", postdir="x")))
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            r = fetch(site.port, target="/posts/0")
            self.assertEqual(r.status, 500)
            error = r.body.decode().rstrip("\n")
            logged = server.wait_log(r"rendering /posts/0 failed: ")
            self.assertTrue(logged.endswith("rendering /posts/0 failed: " + error), logged)
            messages = [m.group(1) for m in map(NO_PREFIX.match, server.log_lines()) if m]
            self.assertEqual(messages[:4], [
                'config.json: "PostDir" is not a setting and is ignored',
                "posts/1_x.md and posts/sub/2_x.md both have the link /x.md: serving "
                "posts/sub/2_x.md",
                "template posts.gohtml cannot be used, so the post index answers 500: " + error,
                'template post.gohtml is missing: no file of that name ending in ".gohtml" under '
                '"templates" (TemplatesDir and TemplatesExt in config.json), so every post page '
                "answers 500",
            ])
            self.assertRegex(error, r"posts\.gohtml:2:")
            self.assertEqual(len(messages), 4, messages)
        finally:
            server.stop()
            site.remove()

    def test_port_without_its_colon(self):
        cases = [
            ("LocalPort", {"LocalPort": "8091"}, "Run on 127.0.0.18091",
             'LocalPort is "8091" in config.json: write the port with its colon, such as ":8091"'),
            ("LocalPort out of range", {"LocalPort": ":70000"}, "Run on 127.0.0.1:70000",
             'LocalPort is ":70000" in config.json: write a colon and a port number from 0 to '
             '65535, such as ":8080"'),
            ("ServerPort", {"ServerIP": "127.0.0.1", "ServerPort": "8092"},
             "Run on 127.0.0.18092",
             'ServerPort is "8092" in config.json: write the port with its colon, such as '
             '":8092"'),
        ]
        for name, changes, run_on, hint in cases:
            with self.subTest(name):
                site = Site()
                site.write("config.json", json.dumps(dict(site.config, **changes)))
                try:
                    server = Server(site)
                    self.assertEqual(server.run_to_exit(), 1)
                    lines = [PREFIXED.match(l).group(1) for l in server.log_lines()[-2:]]
                    self.assertEqual(lines[0], run_on)
                    self.assertTrue(lines[1].endswith("; " + hint), lines[1])
                finally:
                    site.remove()


class CommandLine(unittest.TestCase):
    """Arguments only ask for help or the version; anything else is refused before start-up."""

    def run_porch(self, *args):
        site = Site()
        try:
            return subprocess.run([PORCH_BIN, *args], cwd=site.dir, env=porch_env(),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        finally:
            site.remove()

    def test_arguments(self):
        cases = [
            (["--help"], 0, "stdout"),
            (["-h"], 0, "stdout"),
            (["--version"], 0, "version"),
            (["serve"], 2, "stderr"),
            (["--port=8080"], 2, "stderr"),
            (["--help", "x"], 2, "stderr"),
            (["--export"], 2, "stderr"),  # without its folder
        ]
        for args, code, where in cases:
            with self.subTest(args):
                p = self.run_porch(*args)
                self.assertEqual(p.returncode, code, p.stderr)
                out, err = p.stdout.decode(), p.stderr.decode()
                self.assertNotIn("Run on", out + err)
                if where == "version":
                    self.assertRegex(out, r"^porch \d+\.\d+\.\d+\n$")
                    self.assertEqual(err, "")
                elif where == "stdout":
                    self.assertTrue(out.startswith("usage: porch"), out)
                    self.assertEqual(err, "")
                else:
                    self.assertEqual(out, "")
                    self.assertIn('porch: unexpected argument "%s"' % args[-1], err)
                    self.assertIn("usage: porch", err)


class AddressChoice(unittest.TestCase):
    """ServerIP bound to an interface: ServerIP+ServerPort; otherwise LocalIP+LocalPort."""

    def serve(self, changes, connect_port, expect_run_on, host="127.0.0.1"):
        site = Site()
        cfg = dict(site.config, **changes)
        site.write("config.json", json.dumps(cfg))
        server = Server(site).start()
        try:
            server.wait_ready(connect_port, host=host)
            run_on = server.wait_log(r"Run on ")
            self.assertRegex(run_on, PREFIXED)
            self.assertEqual(PREFIXED.match(run_on).group(1), "Run on " + expect_run_on)
            r = fetch(connect_port, host=host, target="/api/lastfm")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b"None")
        finally:
            server.stop()
            site.remove()

    def test_choice(self):
        cases = [
            ("ServerIP on loopback", "127.0.0.1", "server"),
            ("ServerIP empty", "", "local"),
            ("ServerIP with leading zeros", "127.000.0.1", "local"),
            ("documentation address", "192.0.2.77", "local"),
        ]
        for name, server_ip, which in cases:
            with self.subTest(name):
                sp, lp = free_port(), free_port()
                changes = {"ServerIP": server_ip, "ServerPort": ":%d" % sp,
                           "LocalIP": "127.0.0.1", "LocalPort": ":%d" % lp}
                if which == "server":
                    self.serve(changes, sp, "127.0.0.1:%d" % sp)
                else:
                    self.serve(changes, lp, "127.0.0.1:%d" % lp)

    def test_empty_local_ip_listens_everywhere(self):
        lp = free_port()
        self.serve({"LocalIP": "", "LocalPort": ":%d" % lp}, lp, ":%d" % lp)

    def test_ipv6_loopback_server_ip_is_refused_by_the_listener(self):
        # "::1" + ":PORT" has too many colons for a host:port address: the listener refuses it.
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            s = socket.socket(socket.AF_INET6)
            s.bind(("::1", 0))
            s.close()
        except OSError:
            self.skipTest("::1 not configured")
        sp = free_port()
        site = Site()
        site.write("config.json", json.dumps(dict(site.config, ServerIP="::1",
                                                  ServerPort=":%d" % sp)))
        try:
            server = Server(site)
            self.assertEqual(server.run_to_exit(), 1)
            lines = server.log_lines()
            self.assertEqual(PREFIXED.match(lines[-2]).group(1), "Run on ::1:%d" % sp)
        finally:
            site.remove()


class StartupOrder(unittest.TestCase):
    def test_no_connections_before_the_first_refresh_returns(self):
        # A stand-in proxy on loopback takes the Last.fm request and holds it until released;
        # until then the server must not listen.
        proxy = socket.socket()
        proxy.bind(("127.0.0.1", 0))
        proxy.listen(4)
        proxy.settimeout(30)
        site = Site()
        server = Server(site)
        held = None
        try:
            env_proxy = "http://127.0.0.1:%d" % proxy.getsockname()[1]
            server.start(proxy=env_proxy)
            held, _ = proxy.accept()
            held.settimeout(30)
            self.assertIn(b"CONNECT", held.recv(4096))
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", site.port), timeout=2).close()
            self.assertNotIn("Run on", server.stderr())
            held.close()  # the refresh fails now, and start-up goes on
            held = None
            server.wait_ready(site.port)
            lines = server.log_lines()
            run_on = [i for i, l in enumerate(lines) if "Run on" in l]
            self.assertEqual(len(run_on), 1)
            self.assertTrue(any("lastfm" in l.lower() for l in lines[:run_on[0]]),
                            "the failed first refresh is logged before Run on")
            self.assertNotIn(SECRET, server.stderr())
        finally:
            if held:
                held.close()
            proxy.close()
            server.stop()
            site.remove()


class ServingBasics(unittest.TestCase):
    def test_keep_alive_pipelining_and_methods(self):
        site = Site(files={"posts/1_a.md": "# A\n"})
        server = Server(site).start()
        try:
            server.wait_ready(site.port)
            c = Conn(site.port)
            # Three pipelined requests on one connection, answered in order.
            c.send(raw_request("LOVE", "/") + raw_request("GET", "/api/lastfm") +
                   raw_request("HEAD", "/a.md"))
            love = c.read_response()
            last = c.read_response()
            head = c.read_response(head=True)
            self.assertEqual((love.status, love.body), (200, b"13.01.2005\n"))
            self.assertEqual((last.status, last.body), (200, b"None"))
            self.assertEqual(head.status, 200)
            self.assertGreater(int(head.header("Content-Length")), 0)
            # The connection is still usable, and the HEAD answer carried no body.
            c.send(raw_request("GET", "/a.md", {"Connection": "close"}))
            page = c.read_response()
            self.assertEqual(int(head.header("Content-Length")), len(page.body))
            self.assertIn(b"<h1>A</h1>", page.body)
            c.close()
            # HTTP/1.0 without Host.
            c = Conn(site.port)
            c.send(b"GET /api/lastfm HTTP/1.0\r\n\r\n")
            r = c.read_response()
            self.assertEqual((r.status, r.body), (200, b"None"))
            c.close()
        finally:
            server.stop()
            site.remove()


if __name__ == "__main__":
    unittest.main()
