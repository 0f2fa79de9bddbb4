"""Hostile input against the running binary: path traversal in every spelling, the config file
and its API key, malformed requests. After each attack the server must still serve."""

import socket
import unittest

from porch_e2e import SECRET, Conn, ServerCase, fetch

OUTSIDE = "OUTSIDE-THE-ASSETS-" + "7c1e"


class Hostile(ServerCase):
    files = {
        "posts/1_p.md": "# P\n",
        "static/ok.txt": "ok\n",
        "static/inner/deep.txt": "deep\n",
        "secret.txt": OUTSIDE + "\n",
        "staticfile.txt": OUTSIDE + "\n",
        "static.bak/leak.txt": OUTSIDE + "\n",
    }

    def assert_still_serving(self):
        r = fetch(self.port, "GET", "/api/lastfm")
        self.assertEqual((r.status, r.body), (200, b"None"))

    def assert_no_leak(self, r):
        if r is None:
            return
        for needle in (SECRET.encode(), OUTSIDE.encode(), b"LastFMToken", b"root:x:0:0"):
            self.assertNotIn(needle, r.body)
            for _, v in r.headers:
                self.assertNotIn(needle.decode(), v)

    def test_traversal_spellings(self):
        targets = [
            b"/static/../config.json", b"/static/%2e%2e/config.json",
            b"/static/%2E%2E/config.json", b"/static/..%2fconfig.json",
            b"/static/..%2Fconfig.json", b"/static/%2e%2e%2fconfig.json",
            b"/static/%2E%2E%2Fsecret.txt", b"/static/inner/..%2f..%2fsecret.txt",
            b"/static/..\\config.json", b"/static/%5c..%5cconfig.json",
            b"/static/..%5c..%5csecret.txt", b"/static/%2e%2e%5csecret.txt",
            b"/static/%00/../config.json", b"/static/ok.txt%00.html",
            b"/static/%c0%ae%c0%ae/config.json", b"/static/%c0%ae%c0%ae%c0%afsecret.txt",
            b"/static/%252e%252e/config.json", b"/static/%252e%252e%252fsecret.txt",
            b"/static/....//config.json", b"/static/.../secret.txt",
            b"/static//../config.json", b"/static/./../secret.txt",
            b"/static/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
            b"/static/..%2f..%2f..%2f..%2f..%2fetc%2fpasswd",
            b"/static/%2f..%2f..%2fetc/passwd", b"/static%2f..%2fconfig.json",
            b"/static/..;/config.json", b"/static/inner/%2e%2e/%2e%2e/secret.txt",
            b"/staticfile.txt", b"/static.bak/leak.txt", b"/static%2e.bak/leak.txt",
            b"/config.json", b"/%63onfig.json", b"/./config.json", b"/static/../../etc/passwd",
            b"/secret.txt",
        ]
        for target in targets:
            for method in ("GET", "HEAD", "LOVE"):
                with self.subTest(target=target, method=method):
                    c = Conn(self.port)
                    c.send(method.encode() + b" " + target +
                           b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    r = c.read_response(head=(method == "HEAD"))
                    c.close()
                    self.assert_no_leak(r)
                    if r is not None and r.status == 200 and method == "GET":
                        # Whatever answered, it was no file from outside the assets folder.
                        self.assertNotIn(b"PostsDir", r.body)
        # Every file inside the assets folder is still served.
        self.assertEqual(fetch(self.port, target="/static/inner/deep.txt").body, b"deep\n")
        self.assertEqual(fetch(self.port, target="/static/inner/../ok.txt").status, 301)
        self.assert_still_serving()

    def test_malformed_requests(self):
        attacks = [
            ("no version", b"GET /\r\n\r\n"),
            ("unknown version", b"GET / HTTP/9.9\r\nHost: x\r\n\r\n"),
            ("lower-case version", b"GET / http/1.1\r\nHost: x\r\n\r\n"),
            ("two blanks", b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("garbage line", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"),
            ("header without colon", b"GET / HTTP/1.1\r\nHost x\r\n\r\n"),
            ("blank in header name", b"GET / HTTP/1.1\r\nHo st: x\r\n\r\n"),
            ("NUL in target", b"GET /a\x00b HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("NUL in header", b"GET / HTTP/1.1\r\nHost: x\x00y\r\n\r\n"),
            ("conflicting lengths", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                    b"Content-Length: 5\r\n\r\nabcde"),
            ("negative length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"),
            ("headers past 1 MiB in all", b"GET / HTTP/1.1\r\nHost: x\r\n" +
             b"".join(b"X-%d: y\r\n" % i for i in range(120000)) + b"\r\n"),
            ("2 MiB header", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) +
             b"\r\n\r\n"),
            ("2 MiB target", b"GET /" + b"a" * (2 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for name, data in attacks:
            with self.subTest(name):
                c = Conn(self.port)
                try:
                    c.send(data)
                    r = c.read_response()
                except (BrokenPipeError, ConnectionResetError):
                    r = None
                finally:
                    c.close()
                if r is not None:
                    self.assertGreaterEqual(r.status, 400, r)
                    self.assertLess(r.status, 500, r)
                    self.assert_no_leak(r)
                self.assert_still_serving()

    def test_bad_bodies_do_not_become_requests(self):
        # Handlers read no body, so the answer may come first; what follows a body the server
        # cannot frame must never be served as a request of its own.
        smuggled = b"LOVE / HTTP/1.1\r\nHost: x\r\n\r\n"
        attacks = [
            ("bad chunk size", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               b"zz\r\n\r\n" + smuggled),
            ("length and chunked", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                                   b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled),
        ]
        for name, data in attacks:
            with self.subTest(name):
                c = Conn(self.port)
                answers = []
                try:
                    c.send(data)
                    while True:
                        r = c.read_response()
                        if r is None:
                            break
                        answers.append(r)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                finally:
                    c.close()
                self.assertLessEqual(len(answers), 1, answers)
                for r in answers:
                    self.assertNotEqual(r.body, b"13.01.2005\n")
                self.assert_still_serving()

    def test_odd_but_valid_targets_get_answers(self):
        # Invalid percent-encoding and invalid UTF-8: refused or answered, never a crash.
        for target in (b"/%zz", b"/%", b"/%e9", b"/\xff\xfe", b"/caf%C3", b"/static/%ff",
                       b"/posts/%zz", b"/%c0%ae%c0%ae/"):
            with self.subTest(target=target):
                c = Conn(self.port)
                c.send(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                r = c.read_response()
                c.close()
                if r is not None:
                    self.assertIn(r.status, (200, 301, 400, 404), r)
                    self.assert_no_leak(r)
                self.assert_still_serving()

    def test_half_open_and_abandoned_connections(self):
        idle = [Conn(self.port) for _ in range(50)]
        for i, c in enumerate(idle):
            c.send(b"GET /api/lastfm HTTP/1.1\r\nHost: x\r\n"[: 5 + i % 30])
        self.assert_still_serving()
        for c in idle:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()
        self.assert_still_serving()

    def test_z_secret_never_in_output(self):
        # Runs last (alphabetically after the attacks): nothing printed so far holds the key.
        self.assert_still_serving()
        self.sync_log()
        self.assertNotIn(SECRET, self.server.stderr())
        self.assertNotIn(SECRET, self.server.stdout())


if __name__ == "__main__":
    unittest.main()
