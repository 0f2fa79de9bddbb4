"""porch serving HTTPS itself: the same answers as over plain HTTP, the plain port's redirects and
challenges, HSTS, the handshake's choices (SNI, protocol versions, ALPN, resumption), the
certificate files changing under load, and the settings that stop the start."""

import json
import os
import re
import signal
import socket
import ssl
import threading
import time
import unittest

from porch_e2e import (DOMAIN, Conn, Server, Site, fetch, raw_request)
from tls_support import (CURL, OPENSSL, TestCA, assert_no_sanitizer_report, curl, der_of,
                         serve_https, tls_conn, tls_fetch)

WWW = "www." + DOMAIN
# Templates without the start-up version or the rendering time, so that two servers of the same
# folder answer the same bytes.
FILES = {
    "templates/main.gohtml": "<html><title>main</title><p>main</p></html>\n",
    "templates/post.gohtml": "<html><p>post m={{.modTimestamp}}</p><div>{{.data}}</div></html>\n",
    "templates/posts.gohtml": ("<html>{{range .posts}}<li><a href=\"{{.Link}}\">{{.Timestamp}}</a>"
                               "{{.Preview}}</li>\n{{end}}<nav>{{.pagi}}</nav></html>\n"),
    "posts/30_one.md": "# One\n\nThe first post, *long* enough to be compressed. " * 20 + "\n",
    "posts/20_two.md": "# Two\n\nSecond.\n",
    "posts/10_three.md": "# Three\n",
    "static/site.css": "body { color: #333; }\n" * 50,
    "static/big.bin": bytes(range(256)) * 2048,  # 512 KiB: sent from the file, in pieces
    "root/robots.txt": "User-agent: *\n",
    "root/.well-known/security.txt": "Contact: mailto:owner@e2e.example\n",
}


def tls_config(site, ca, **changes):
    """Turns `site` into an HTTPS site for DOMAIN and WWW with a fresh pair from `ca`; returns
    the pair."""
    chain, key, _ = serve_https(site, ca, [DOMAIN, WWW], TLSNames=[WWW], **changes)
    return chain, key


def ended(c):
    """True when the server ends the connection (closes or resets it) before c's time-out."""
    try:
        while c._fill():
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def tls_port(site):
    return int(site.config["TLSPort"].lstrip(":"))


@unittest.skipIf(OPENSSL is None or CURL is None, "openssl and curl are needed")
class HTTPSAnswersAsPlain(unittest.TestCase):
    """The same folder served twice, plain and with TLSPort: curl over HTTPS gets the very bytes
    curl gets over plain HTTP, on every route, compressed or not."""

    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.plain_site = Site(files=FILES)
        cls.plain_site.config["LastFMUsername"] = ""
        cls.plain_site.write("config.json", json.dumps(cls.plain_site.config))
        cls.tls_site = Site.copy_of(cls.plain_site.dir)
        tls_config(cls.tls_site, cls.ca)
        cls.plain = Server(cls.plain_site).start().wait_ready(cls.plain_site.port)
        cls.tls = Server(cls.tls_site).start().wait_ready(tls_port(cls.tls_site))

    @classmethod
    def tearDownClass(cls):
        for s in (cls.plain, cls.tls):
            s.stop()
            assert_no_sanitizer_report(s)
        for s in (cls.plain_site, cls.tls_site):
            s.remove()
        cls.ca.remove()

    def test_every_route_same_bytes(self):
        targets = ["/", "/nothing/here", "/posts/0", "/posts/1", "/posts/9", "/one.md", "/two.md",
                   "/one.md/", "/static/site.css", "/static/big.bin", "/static/", "/static/nope",
                   "/robots.txt", "/.well-known/security.txt", "/feed.xml", "/api/lastfm",
                   "/%2e%2e/config.json", "/posts/../one.md", "/x?y=1&z=%41"]
        variants = [
            ("GET", ()), ("HEAD", ()), ("GET", ("Accept-Encoding: gzip",)),
            ("GET", ("Accept-Encoding: br, gzip",)), ("GET", ("Range: bytes=100-2000",)),
            ("LOVE", ()), ("LIMINAL", ()), ("POST", ()),
        ]
        port = tls_port(self.tls_site)
        for target in targets:
            for method, headers in variants:
                with self.subTest(target=target, method=method, headers=headers):
                    def both():
                        plain = curl("http://127.0.0.1:%d%s" % (self.plain_site.port, target),
                                     method=method, headers=("Host: " + DOMAIN,) + headers)
                        secure = curl("https://%s:%d%s" % (DOMAIN, port, target), self.ca.cert,
                                      method=method, headers=headers,
                                      resolve="%s:%d:127.0.0.1" % (DOMAIN, port))
                        return plain, secure

                    plain, secure = both()
                    # Each server makes a page's first compressed form apart, answering with
                    # the forms it has meanwhile: asked again, both have made it.
                    deadline = time.monotonic() + 10
                    while secure != plain and headers and time.monotonic() < deadline:
                        plain, secure = both()
                    self.assertEqual(secure, plain)
        # An answer with an ETag revalidates over HTTPS as over plain HTTP.
        etag = re.search(rb"(?i)etag: (\S+)", curl(
            "https://%s:%d/one.md" % (DOMAIN, port), self.ca.cert,
            resolve="%s:%d:127.0.0.1" % (DOMAIN, port))[0]).group(1).decode()
        r, _ = tls_fetch(port, self.ca.context(), DOMAIN, target="/one.md",
                         headers={"If-None-Match": etag})
        self.assertEqual(r.status, 304)

    def test_pipelined_answers_to_a_slow_reader(self):
        """Answers of many records each (the 512 KiB file whole and in part, pages), pipelined
        to a client with a small receive buffer that reads a record at a time: the server's
        sends stop part-way again and again, and every answer still arrives whole, in order,
        with the bytes plain HTTP gives."""
        asks = [("GET", "/static/big.bin", {}), ("GET", "/", {}),
                ("GET", "/static/big.bin", {"Range": "bytes=1000-300000"}),
                ("HEAD", "/static/big.bin", {}), ("GET", "/static/site.css", {}),
                ("GET", "/one.md", {}), ("GET", "/static/big.bin", {})]
        want = []
        for method, target, headers in asks:
            r = fetch(self.plain_site.port, method=method, target=target, headers=headers)
            want.append((r.status, r.header("Content-Length"), r.body))
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(10)
        raw.connect(("127.0.0.1", tls_port(self.tls_site)))
        c = Conn.__new__(Conn)
        c.sock = self.ca.context().wrap_socket(raw, server_hostname=DOMAIN)
        c.buf = b""
        c.closed = False
        try:
            c.send(b"".join(raw_request(m, t, h, host=DOMAIN) for m, t, h in asks))
            got = []
            for method, _, _ in asks:
                r = c.read_response(head=(method == "HEAD"))
                got.append((r.status, r.header("Content-Length"), r.body))
        finally:
            c.close()
        self.assertEqual(got, want)

    def test_request_lines_logged_alike(self):
        port = tls_port(self.tls_site)
        tag = "/logged-%d" % time.monotonic_ns()
        r, _ = tls_fetch(port, self.ca.context(), DOMAIN, target=tag)
        self.assertEqual(r.status, 200)
        fetch(self.plain_site.port, target=tag)
        self.tls.wait_log(self.tls.request_line("GET", tag))
        self.plain.wait_log(self.plain.request_line("GET", tag))

    def test_start_up_names_both_addresses(self):
        lines = self.tls.wait_logs([r"Run on 127\.0\.0\.1:%d$" % self.tls_site.port,
                                    r"Run on 127\.0\.0\.1:%d with TLS$" % tls_port(self.tls_site)])
        self.assertEqual(len(lines), 2)
        self.assertFalse([l for l in self.plain.log_lines() if "TLS" in l])


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class PlainPortAndHSTS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.site = Site(files=FILES)
        # Port 443 on its own would need privileges: the redirects' ":port" part is tested here,
        # its absence for 443 by HTTPSLocation's unit test.
        cls.chain, _ = tls_config(cls.site, cls.ca, HSTSMaxAge=31536000)
        cls.port = tls_port(cls.site)
        cls.server = Server(cls.site).start().wait_ready(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        assert_no_sanitizer_report(cls.server)
        cls.site.remove()
        cls.ca.remove()

    def test_redirects_keep_target_and_only_known_hosts(self):
        p = self.port
        cases = [
            # method, target, Host, Location
            ("GET", "/", DOMAIN, "https://%s:%d/" % (DOMAIN, p)),
            ("GET", "/one.md", WWW + ":80", "https://%s:%d/one.md" % (WWW, p)),
            ("HEAD", "/posts/1", "WWW.E2E.Example", "https://%s:%d/posts/1" % (WWW, p)),
            ("GET", "/a%20b/%2e%2e/c?x=%41&y", DOMAIN, "https://%s:%d/a%%20b/%%2e%%2e/c?x=%%41&y" %
             (DOMAIN, p)),
            ("GET", "/?", DOMAIN, "https://%s:%d/?" % (DOMAIN, p)),
            ("GET", "/", "evil.example", "https://%s:%d/" % (DOMAIN, p)),
            ("GET", "/", "127.0.0.1:8080", "https://%s:%d/" % (DOMAIN, p)),
            ("GET", "http://%s/abs?q=1" % WWW, "evil.example", "https://%s:%d/abs?q=1" % (WWW, p)),
            ("GET", "http://evil.example/abs", DOMAIN, "https://%s:%d/abs" % (DOMAIN, p)),
            ("COUNT", "/", DOMAIN, "https://%s:%d/" % (DOMAIN, p)),
            ("LOVE", "/x", DOMAIN, "https://%s:%d/x" % (DOMAIN, p)),
            ("LIMINAL", "/", DOMAIN, "https://%s:%d/" % (DOMAIN, p)),
            ("POST", "/form", DOMAIN, "https://%s:%d/form" % (DOMAIN, p)),
            ("GET", "/.well-knownx", DOMAIN, "https://%s:%d/.well-knownx" % (DOMAIN, p)),
        ]
        for method, target, host, location in cases:
            with self.subTest(method=method, target=target, host=host):
                c = Conn(self.site.port)
                try:
                    c.send(raw_request(method, target, {"Connection": "close"}, host=host))
                    r = c.read_response(head=method == "HEAD")
                finally:
                    c.close()
                self.assertEqual(r.status, 308)
                self.assertEqual(r.reason, "Permanent Redirect")
                self.assertEqual(r.header("Location"), location)
                self.assertIsNone(r.header("Strict-Transport-Security"))

    def test_well_known_is_served_not_redirected(self):
        cases = [
            ("/.well-known/security.txt", 200, b"Contact: mailto:owner@e2e.example\n"),
            ("/.well-known/acme-challenge/unknown-token", 404, b"404 page not found\n"),
            ("/.well-known/nothing", 404, b"404 page not found\n"),
        ]
        for target, status, body in cases:
            with self.subTest(target=target):
                r = fetch(self.site.port, target=target)
                self.assertEqual((r.status, r.body), (status, body))
                self.assertIsNone(r.header("Location"))

    def test_hsts_on_every_https_answer(self):
        ctx = self.ca.context()
        want = "max-age=31536000"
        for target, status in [("/", 200), ("/posts/../one.md", 301), ("/static/nope", 404),
                               ("/static/big.bin", 200)]:
            with self.subTest(target=target):
                r, _ = tls_fetch(self.port, ctx, DOMAIN, target=target)
                self.assertEqual(r.status, status)
                values = [v for k, v in r.headers if k.lower() == "strict-transport-security"]
                self.assertEqual(values, [want])
        # The server's own error answers carry it too.
        c = tls_conn(self.port, ctx, DOMAIN)
        try:
            c.send(b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
            r = c.read_response()
        finally:
            c.close()
        self.assertEqual(r.status, 400)
        self.assertEqual(r.header("Strict-Transport-Security"), want)


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class WellKnownFollowsReloads(unittest.TestCase):
    """Whether root/ has a .well-known folder is the current site's to say: one added after the
    start is served on the plain port once the site is reloaded."""

    def test_a_folder_added_later_is_served_after_a_reload(self):
        ca = TestCA()
        site = Site(files={k: v for k, v in FILES.items() if ".well-known" not in k})
        tls_config(site, ca)
        server = Server(site).start().wait_ready(tls_port(site))
        try:
            r = fetch(site.port, target="/.well-known/security.txt")
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
            site.write("root/.well-known/security.txt", "Contact: mailto:later@e2e.example\n")
            server.proc.send_signal(signal.SIGHUP)
            server.wait_log(r"reloaded in .*root files changed")
            r = fetch(site.port, target="/.well-known/security.txt")
            self.assertEqual((r.status, r.body), (200, b"Contact: mailto:later@e2e.example\n"))
            self.assertIsNone(r.header("Location"))
        finally:
            server.stop()
            assert_no_sanitizer_report(server)
            site.remove()
            ca.remove()


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class Handshakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.site = Site(files=FILES)
        cls.chain, _ = tls_config(cls.site, cls.ca)
        cls.port = tls_port(cls.site)
        cls.server = Server(cls.site).start().wait_ready(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        assert_no_sanitizer_report(cls.server)
        cls.site.remove()
        cls.ca.remove()

    def test_any_name_or_none_gets_the_sites_certificate(self):
        for name in [DOMAIN, WWW, None, "unknown.example", "127.0.0.1"]:
            with self.subTest(name=name):
                ctx = self.ca.context()
                if name in (None, "unknown.example", "127.0.0.1"):
                    ctx.check_hostname = False
                c = tls_conn(self.port, ctx, name)
                try:
                    self.assertEqual(c.sock.getpeercert(binary_form=True), der_of(self.chain))
                    c.send(raw_request("GET", "/", {"Connection": "close"}))
                    self.assertEqual(c.read_response().status, 200)
                finally:
                    c.close()

    def test_versions_suites_and_groups(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = self.ca.context()
                ctx.minimum_version = ctx.maximum_version = version
                c = tls_conn(self.port, ctx, DOMAIN)
                try:
                    name, proto, _ = c.sock.cipher()
                    self.assertIn("GCM" if "AES" in name else "CHACHA20", name)
                    if version == ssl.TLSVersion.TLSv1_2:
                        self.assertTrue(name.startswith("ECDHE-"), name)
                finally:
                    c.close()
        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.subTest(version=version):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.load_verify_locations(self.ca.cert)
                try:
                    ctx.minimum_version = ctx.maximum_version = version
                    ctx.set_ciphers("ALL:@SECLEVEL=0")
                except (ValueError, ssl.SSLError):
                    self.skipTest("this OpenSSL cannot offer %s" % version)
                with self.assertRaises((ssl.SSLError, OSError)):
                    tls_conn(self.port, ctx, DOMAIN).close()
        # A suite without forward secrecy or AEAD is refused.
        ctx = self.ca.context()
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("AES128-SHA:AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA")
        with self.assertRaises(ssl.SSLError):
            tls_conn(self.port, ctx, DOMAIN).close()

    def test_alpn(self):
        for offered, agreed in [(["h2", "http/1.1"], "h2"), (["http/1.1", "h2"], "h2"),
                                (["http/1.1"], "http/1.1"), (["h2"], "h2"),
                                (["spdy/3", "h2c"], None), (None, None)]:
            with self.subTest(offered=offered):
                c = tls_conn(self.port, self.ca.context(offered), DOMAIN)
                try:
                    self.assertEqual(c.sock.selected_alpn_protocol(), agreed)
                    if agreed == "h2":
                        continue  # HTTP/2 has tests of its own
                    c.send(raw_request("GET", "/", {"Connection": "close"}, host=DOMAIN))
                    r = c.read_response()
                    self.assertEqual((r.version, r.status), ("HTTP/1.1", 200))
                finally:
                    c.close()

    def test_resumption_by_ticket(self):
        ctx = self.ca.context()
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2  # the session is there once connected
        first = tls_conn(self.port, ctx, DOMAIN)
        first.send(raw_request("GET", "/", {"Connection": "close"}, host=DOMAIN))
        self.assertEqual(first.read_response().status, 200)
        session = first.sock.session
        first.close()
        self.assertTrue(session.has_ticket)
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        again = ctx.wrap_socket(raw, server_hostname=DOMAIN, session=session)
        try:
            self.assertTrue(again.session_reused)
        finally:
            again.close()

    def test_tls13_ticket_comes_with_the_first_answer_and_resumes(self):
        ctx = self.ca.context()
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        first = tls_conn(self.port, ctx, DOMAIN)
        try:
            for _ in range(2):  # keep-alive: the ticket went with the first answer
                first.send(raw_request("GET", "/", host=DOMAIN))
                self.assertEqual(first.read_response().status, 200)
                self.assertTrue(first.sock.session.has_ticket)
            session = first.sock.session
        finally:
            first.close()
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        again = ctx.wrap_socket(raw, server_hostname=DOMAIN, session=session)
        c = Conn.__new__(Conn)
        c.sock, c.buf, c.closed = again, b"", False
        try:
            self.assertTrue(again.session_reused)
            c.send(raw_request("GET", "/static/site.css", {"Connection": "close"}, host=DOMAIN))
            self.assertEqual(c.read_response().body, FILES["static/site.css"].encode())
        finally:
            c.close()

    def test_requests_in_pieces_and_after_pauses(self):
        """A request whose pieces come in records of their own, a while apart, is answered once
        it is whole; so is the next request on the connection, sent only after the answer came
        (each read that empties the socket is followed by a wait, not by a lost request)."""
        c = tls_conn(self.port, self.ca.context(), DOMAIN)
        try:
            request = raw_request("GET", "/static/site.css", host=DOMAIN)
            for cut in (1, 5, 17, len(request) - 2):
                with self.subTest(cut=cut):
                    c.send(request[:cut])
                    time.sleep(0.05)  # the server reads the first piece alone
                    c.send(request[cut:])
                    self.assertEqual(c.read_response().body, FILES["static/site.css"].encode())
            time.sleep(0.2)  # a keep-alive connection that waits between requests
            c.send(request)
            self.assertEqual(c.read_response().status, 200)
        finally:
            c.close()

    def test_tls13_resumed_connection_gets_a_fresh_ticket(self):
        """Each TLS 1.3 resumption hands the client a ticket of its own for the next one (a
        client that keeps only what its last connection got, as wrk does, resumes every time
        instead of every other time); a session's id is the digest of its ticket."""
        ctx = self.ca.context()
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        session = None
        for i in range(4):
            with self.subTest(connection=i):
                raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                sock = ctx.wrap_socket(raw, server_hostname=DOMAIN, session=session)
                c = Conn.__new__(Conn)
                c.sock, c.buf, c.closed = sock, b"", False
                try:
                    self.assertEqual(sock.session_reused, i > 0)
                    c.send(raw_request("GET", "/", {"Connection": "close"}, host=DOMAIN))
                    self.assertEqual(c.read_response().status, 200)
                    self.assertTrue(sock.session.has_ticket)
                    if session is not None:
                        self.assertNotEqual(sock.session.id, session.id, "no fresh ticket")
                    session = sock.session
                finally:
                    c.close()

    def test_last_answer_ends_with_the_closing_alert(self):
        """A connection that ends after its answers ends them with TLS's closing alert: the
        client reads a clean end, not a cut connection. Pages, files (whole and in part) and
        pipelined answers, in both versions."""
        css = FILES["static/site.css"].encode()
        cases = [
            ("page", [("GET", "/", {"Connection": "close"})]),
            ("file", [("GET", "/static/big.bin", {"Connection": "close"})]),
            ("range", [("GET", "/static/big.bin", {"Connection": "close",
                                                  "Range": "bytes=5-70000"})]),
            ("pipelined", [("GET", "/static/site.css", {}), ("HEAD", "/", {}),
                           ("GET", "/static/site.css", {"Connection": "close"})]),
            ("HTTP/1.0", [("GET", "/static/site.css", None)]),
            ("bad request", [("GET", "/static/site.css", {}), ("GET", "/", {"Host": "b"})]),
        ]
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for name, asks in cases:
                with self.subTest(version=version, case=name):
                    ctx = self.ca.context()
                    ctx.minimum_version = ctx.maximum_version = version
                    raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                    c = Conn.__new__(Conn)
                    c.sock = ctx.wrap_socket(raw, server_hostname=DOMAIN,
                                             suppress_ragged_eofs=False)
                    c.buf, c.closed = b"", False
                    try:
                        if name == "HTTP/1.0":
                            c.send(b"GET /static/site.css HTTP/1.0\r\n\r\n")
                        else:
                            c.send(b"".join(raw_request(m, t, h, host=DOMAIN)
                                            for m, t, h in asks))
                        statuses = []
                        for method, target, _ in asks:
                            r = c.read_response(head=(method == "HEAD"))
                            statuses.append(r.status)
                            if r.status == 200 and target == "/static/site.css":
                                self.assertEqual(r.body, css)
                        # A cut connection raises here; the alert reads as the end.
                        self.assertEqual(c.sock.recv(100), b"")
                    finally:
                        c.close()
                    want = {"range": [206], "bad request": [200, 400]}.get(
                        name, [200] * len(asks))
                    self.assertEqual(statuses, want)

    def test_garbage_and_plain_http_on_the_tls_port_end_the_connection(self):
        oversized = b"\x16\x03\x01\xff\xff" + b"\x01" * 70000  # a record past TLS's limit
        for data in [b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"\x00" * 64, oversized]:
            with self.subTest(data=data[:12]):
                c = Conn(self.port)
                try:
                    try:
                        c.send(data)
                    except OSError:
                        pass  # closed already
                    start = time.monotonic()
                    self.assertTrue(ended(c), "the connection was kept open")
                    self.assertLess(time.monotonic() - start, 5)
                    self.assertNotIn(b"HTTP/1.1 200", c.buf)
                finally:
                    c.close()
        self.server.wait_log(r"http: TLS handshake error from 127\.0\.0\.1:\d+: ")
        r, _ = tls_fetch(self.port, self.ca.context(), DOMAIN)
        self.assertEqual(r.status, 200)


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class CertificateFilesChange(unittest.TestCase):
    """The pair is replaced while clients keep making new connections: none fails, new
    handshakes get the new certificate within seconds, and a broken pair is logged and kept
    out."""

    def setUp(self):
        self.ca = TestCA()
        self.site = Site(files=FILES)
        self.first, _ = tls_config(self.site, self.ca)
        self.port = tls_port(self.site)
        self.server = Server(self.site).start().wait_ready(self.port)

    def tearDown(self):
        self.server.stop()
        assert_no_sanitizer_report(self.server)
        self.site.remove()
        self.ca.remove()

    def seen(self):
        _, cert = tls_fetch(self.port, self.ca.context(), DOMAIN)
        return cert

    def wait_for(self, predicate, what, timeout=15):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(what + "; stderr:\n" + self.server.stderr()[-3000:])
            time.sleep(0.05)

    def count_lines(self, pattern):
        return sum(1 for l in self.server.log_lines() if re.search(pattern, l))

    def test_replaced_under_load(self):
        stop = threading.Event()
        results = {"ok": 0, "failed": []}
        lock = threading.Lock()

        def client():
            ctx = self.ca.context()
            while not stop.is_set():
                try:
                    r, _ = tls_fetch(self.port, ctx, DOMAIN, target="/one.md")
                    ok = r.status == 200
                except (OSError, ssl.SSLError) as e:
                    ok, r = False, e
                with lock:
                    if ok:
                        results["ok"] += 1
                    else:
                        results["failed"].append(repr(r))

        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            self.assertEqual(self.seen(), der_of(self.first))
            loaded = self.count_lines(r"certificate files .* loaded for new connections")
            # A client that writes the key first and the chain after, in place.
            second, key2 = self.ca.leaf([DOMAIN, WWW])
            self.site.write("tls/key.pem", key2)
            self.site.write("tls/cert.pem", second)
            self.wait_for(lambda: self.seen() == der_of(second), "the new pair was not taken")
            self.assertGreater(
                self.count_lines(r"certificate files .* loaded for new connections"), loaded)

            # A broken pair: a chain whose key is another's, then a chain cut short.
            third, key3 = self.ca.leaf([DOMAIN])
            for broken_chain in (third, second[:len(second) // 2]):
                refused = self.count_lines(r"certificate files tls/cert\.pem and tls/key\.pem "
                                           r"not loaded: .*; the certificate in use stays$")
                self.site.write("tls/cert.pem", broken_chain)
                self.wait_for(lambda: self.count_lines(
                    r"not loaded: .*; the certificate in use stays$") > refused,
                    "the broken pair was not logged")
                self.assertEqual(self.seen(), der_of(second))
            # Mended, it is taken again.
            self.site.write("tls/cert.pem", third)
            self.site.write("tls/key.pem", key3)
            self.wait_for(lambda: self.seen() == der_of(third), "the mended pair was not taken")
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(results["failed"], [])
        self.assertGreater(results["ok"], 20)


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class SettingsThatStopTheStart(unittest.TestCase):
    def test_bad_values_name_their_keys(self):
        ca = TestCA()
        chain, key = ca.leaf([DOMAIN])
        _, other_key = ca.leaf([DOMAIN])
        files = dict(FILES)
        files.update({"c.pem": chain, "k.pem": key, "other.pem": other_key, "bad.pem": "junk\n"})
        pair = {"TLSCertFile": "c.pem", "TLSKeyFile": "k.pem"}
        cases = [
            ({"TLSPort": "443", **pair}, r'TLSPort is "443" in config\.json: write the port with '
             r'its colon, such as ":443"'),
            ({"TLSPort": ":99999", **pair}, r"TLSPort is \":99999\".*from 1 to 65535"),
            ({"TLSPort": "LOCAL", **pair}, r"TLSPort is \":\d+\" in config\.json, the port that "
             r"LocalPort already gives plain HTTP: give HTTPS a port of its own"),
            ({"TLSPort": ":8443"}, r'TLSPort is ":8443" in config\.json, but there is no '
             r"certificate: set TLSCertFile and TLSKeyFile .* or ACMEEmail"),
            ({"TLSPort": ":8443", "TLSCertFile": "c.pem"}, r"TLSCertFile is set in config\.json "
             r'but TLSKeyFile is "": set both'),
            ({"TLSPort": ":8443", "TLSKeyFile": "k.pem"}, r"TLSKeyFile is set in config\.json "
             r'but TLSCertFile is "": set both'),
            ({"TLSPort": ":8443", **pair, "ACMEEmail": "a@b.example"},
             r"TLSCertFile, TLSKeyFile and ACMEEmail are all set in config\.json"),
            ({"TLSPort": ":8443", "TLSCertFile": "none.pem", "TLSKeyFile": "k.pem"},
             r'TLSCertFile is "none\.pem" in config\.json, but the file cannot be read \(no such '
             r"file or directory\)"),
            ({"TLSPort": ":8443", "TLSCertFile": "c.pem", "TLSKeyFile": "none.pem"},
             r'TLSKeyFile is "none\.pem" in config\.json, but the file cannot be read'),
            ({"TLSPort": ":8443", "TLSCertFile": "bad.pem", "TLSKeyFile": "k.pem"},
             r'TLSCertFile "bad\.pem" and TLSKeyFile "k\.pem" in config\.json do not load: no '
             r"PEM certificate in the chain; set them to a PEM certificate chain"),
            ({"TLSPort": ":8443", "TLSCertFile": "c.pem", "TLSKeyFile": "other.pem"},
             r"do not load: the private key is not the certificate's"),
            ({"TLSPort": ":8443", "TLSCertFile": "c.pem", "TLSKeyFile": "bad.pem"},
             r"do not load: no PEM private key in the key file"),
            ({"TLSPort": ":8443", "ACMEEmail": "nobody"}, r'ACMEEmail is "nobody" in config\.json: '
             r"write the e-mail address"),
            ({"TLSPort": ":8443", "ACMEEmail": "a@b.example", "ACMEDirectory": "http://ca/dir"},
             r'ACMEDirectory is "http://ca/dir" in config\.json: write the https:// URL'),
            ({"TLSPort": ":8443", "ACMEEmail": "a@b.example", "ACMECAFile": "none.pem"},
             r'ACMECAFile is "none\.pem" in config\.json, but the file cannot be read'),
            ({"TLSPort": ":8443", **pair, "TLSNames": ["https://www.e2e.example/"]},
             r'TLSNames holds "https://www\.e2e\.example/" in config\.json: write each name'),
            ({"TLSPort": ":8443", **pair, "HSTSMaxAge": -5}, r"HSTSMaxAge is -5 in config\.json"),
            ({"TLSPort": ":8443", **pair, "ServerDomain": ""},
             r'ServerDomain is "" in config\.json, but TLSPort is set'),
        ]
        try:
            for changes, message in cases:
                with self.subTest(changes=changes):
                    site = Site(files=files)
                    try:
                        cfg = dict(site.config)
                        cfg.update(changes)
                        if cfg.get("TLSPort") == "LOCAL":
                            cfg["TLSPort"] = cfg["LocalPort"]
                        site.write("config.json", json.dumps(cfg))
                        server = Server(site)
                        self.assertEqual(server.run_to_exit(), 1)
                        lines = server.log_lines()
                        self.assertRegex(lines[-1], message)
                        self.assertFalse([l for l in lines if "Run on" in l and "TLS" in l])
                    finally:
                        site.remove()
        finally:
            ca.remove()

    def test_without_tls_port_nothing_changes(self):
        """HTTPS settings without TLSPort: one warning line, and the plain port serves the site
        as ever (no redirect, no HSTS)."""
        answers = []
        for changes, warned in [({}, False),
                                ({"TLSCertFile": "c.pem", "TLSKeyFile": "k.pem",
                                  "HSTSMaxAge": 60}, True)]:
            with self.subTest(changes=changes):
                site = Site(files=FILES)
                server = Server(site)
                try:
                    cfg = dict(site.config)
                    cfg.update(changes)
                    site.write("config.json", json.dumps(cfg))
                    server.start().wait_ready(site.port)
                    r = fetch(site.port, target="/one.md")
                    self.assertEqual(r.status, 200)
                    self.assertIsNone(r.header("Strict-Transport-Security"))
                    answers.append((r.status, [h for h in r.headers if h[0] != "Date"], r.body))
                    server.wait_log(r"Run on 127\.0\.0\.1:%d$" % site.port)
                    lines = server.log_lines()
                    self.assertFalse([l for l in lines if "with TLS" in l])
                    warnings = [l for l in lines if "no TLSPort" in l]
                    self.assertEqual(len(warnings), 1 if warned else 0, lines)
                finally:
                    server.stop()
                    site.remove()
        self.assertEqual(answers[0], answers[1])


if __name__ == "__main__":
    unittest.main()
