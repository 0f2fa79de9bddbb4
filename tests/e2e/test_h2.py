"""HTTP/2 on the TLS port: curl, nghttp and h2load get every route with the very status, headers
and body that HTTP/1.1 gives (less the fields that belong to one HTTP/1.1 connection), the
request lines are logged alike, and clients that flood the connection with frames that ask for
nothing are sent a GOAWAY and closed while well-behaved clients go on being served."""

import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from porch_e2e import DOMAIN, Server, Site, porch_env
from tls_support import CURL, OPENSSL, TestCA, serve_https

NGHTTP = shutil.which("nghttp")
H2LOAD = shutil.which("h2load")

FILES = {
    "templates/main.gohtml": "<html><title>main</title><p>main</p></html>\n",
    "templates/post.gohtml": "<html><p>post m={{.modTimestamp}}</p><div>{{.data}}</div></html>\n",
    "templates/posts.gohtml": ("<html>{{range .posts}}<li><a href=\"{{.Link}}\">{{.Timestamp}}</a>"
                               "{{.Preview}}</li>\n{{end}}<nav>{{.pagi}}</nav></html>\n"),
    "posts/30_one.md": "# One\n\nThe first post, *long* enough to be compressed. " * 20 + "\n",
    "posts/20_two.md": "# Two\n\nSecond.\n",
    "static/site.css": "body { color: #333; }\n" * 50,
    "static/big.bin": bytes(range(256)) * 4096,  # 1 MiB: many frames, many window updates
    "root/robots.txt": "User-agent: *\n",
}

# Fields HTTP/2 leaves out: they describe one HTTP/1.1 connection.
HOP_FIELDS = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}


def https_site(ca):
    site = Site(files=FILES)
    _, _, port = serve_https(site, ca, [DOMAIN], LastFMUsername="")
    return site, port


def curl_answer(url, cacert, resolve, version, method="GET", headers=()):
    """(protocol, status, [(lower-case name, value)] without Date, body) of one answer."""
    tmp = tempfile.mkdtemp(prefix="porch-curl-")
    try:
        head, body = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        args = [CURL, "-sS", version, "--noproxy", "*", "--cacert", cacert, "--resolve", resolve,
                "-D", head, "-o", body, "--path-as-is"]
        args += ["-I"] if method == "HEAD" else ["-X", method]
        for h in headers:
            args += ["-H", h]
        subprocess.run(args + [url], check=True, stdin=subprocess.DEVNULL, timeout=30)
        with open(head, "rb") as f:
            lines = [l for l in f.read().decode("latin-1").split("\r\n") if l]
        status_line = lines[0].split(" ")
        fields = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "date" or name in HOP_FIELDS:
                continue
            fields.append((name, value.strip()))
        data = b""
        if method != "HEAD":
            with open(body, "rb") as f:
                data = f.read()
        return status_line[0], status_line[1], fields, data
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ---- raw frames ----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(
        ">I", stream) + payload


def literal(name, value):
    """One HPACK field, literal without indexing, new name (short strings only)."""
    n, v = name.encode(), value.encode()
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v


def get_headers(stream, path="/", end_stream=True):
    block = (literal(":method", "GET") + literal(":scheme", "https") + literal(":path", path) +
             literal(":authority", DOMAIN))
    return frame(0x1, 0x4 | (0x1 if end_stream else 0), stream, block)


def read_frames(sock, limit=64 << 20):
    """Every frame the server sends until it closes the connection (or `limit` bytes)."""
    data = b""
    sock.settimeout(10)
    try:
        while len(data) < limit:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout, OSError):
        pass
    frames = []
    while len(data) >= 9:
        n = int.from_bytes(data[:3], "big")
        if len(data) < 9 + n:
            break
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7fffffff,
                       data[9:9 + n]))
        data = data[9 + n:]
    return frames


class FrameReader:
    """The server's frames one at a time; None once it has closed the connection."""

    def __init__(self, sock):
        self.sock, self.data = sock, b""
        sock.settimeout(10)

    def next(self):
        while True:
            if len(self.data) >= 9:
                n = int.from_bytes(self.data[:3], "big")
                if len(self.data) >= 9 + n:
                    d = self.data
                    self.data = d[9 + n:]
                    return d[3], d[4], int.from_bytes(d[5:9], "big") & 0x7fffffff, d[9:9 + n]
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, OSError):
                chunk = b""
            if not chunk:
                return None
            self.data += chunk


def goaway_code(frames):
    for ftype, _, _, payload in frames:
        if ftype == 0x7 and len(payload) >= 8:
            return int.from_bytes(payload[4:8], "big")
    return None


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@unittest.skipIf(OPENSSL is None or CURL is None, "openssl and curl are needed")
class H2AnswersAsHTTP1(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.site, cls.port = https_site(cls.ca)
        cls.server = Server(cls.site).start().wait_ready(cls.port)
        cls.resolve = "%s:%d:127.0.0.1" % (DOMAIN, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.site.remove()
        cls.ca.remove()

    def url(self, target):
        return "https://%s:%d%s" % (DOMAIN, self.port, target)

    def test_every_route_as_over_http1(self):
        targets = ["/", "/nothing/here", "/posts/0", "/posts/9", "/one.md", "/two.md", "/one.md/",
                   "/static/site.css", "/static/big.bin", "/static/", "/static/nope",
                   "/robots.txt", "/feed.xml", "/api/lastfm", "/%2e%2e/config.json",
                   "/posts/../one.md", "/x?y=1&z=%41"]
        variants = [("GET", ()), ("HEAD", ()), ("GET", ("Accept-Encoding: gzip",)),
                    ("GET", ("Accept-Encoding: br, gzip",)), ("GET", ("Range: bytes=100-2000",)),
                    ("LOVE", ()), ("LIMINAL", ()), ("POST", ())]
        for target in targets:
            for method, headers in variants:
                with self.subTest(target=target, method=method, headers=headers):
                    one = curl_answer(self.url(target), self.ca.cert, self.resolve, "--http1.1",
                                      method, headers)
                    two = curl_answer(self.url(target), self.ca.cert, self.resolve, "--http2",
                                      method, headers)
                    # A page's first compressed form is made apart, and the requests meanwhile
                    # get the forms it has: asked again, both get the same one.
                    deadline = time.monotonic() + 10
                    while two[1:] != one[1:] and headers and time.monotonic() < deadline:
                        one = curl_answer(self.url(target), self.ca.cert, self.resolve,
                                          "--http1.1", method, headers)
                        two = curl_answer(self.url(target), self.ca.cert, self.resolve, "--http2",
                                          method, headers)
                    self.assertEqual(one[0], "HTTP/1.1")
                    self.assertEqual(two[0], "HTTP/2")
                    self.assertEqual(two[1:], one[1:])

    def test_requests_logged_as_over_http1(self):
        tag = "/h2-logged-%d" % time.monotonic_ns()
        curl_answer(self.url(tag), self.ca.cert, self.resolve, "--http2", "LOVE")
        self.server.wait_log(self.server.request_line("LOVE", tag))

    @unittest.skipIf(NGHTTP is None, "nghttp is needed")
    def test_nghttp_gets_the_same_bodies(self):
        for target in ["/", "/one.md", "/static/big.bin", "/posts/0", "/nothing/here"]:
            with self.subTest(target=target):
                one = curl_answer(self.url(target), self.ca.cert, self.resolve, "--http1.1")
                # nghttp prints the body; without a name to ask for, the site's certificate.
                got = subprocess.run([NGHTTP, "https://127.0.0.1:%d%s" % (self.port, target)],
                                     capture_output=True, timeout=30)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(got.stdout, one[3])

    @unittest.skipIf(H2LOAD is None, "h2load is needed")
    def test_h2load_streams_without_failures(self):
        out = subprocess.run([H2LOAD, "-n", "4000", "-c", "8", "-m", "10",
                              self.url("/").replace(DOMAIN, "127.0.0.1"),
                              self.url("/one.md").replace(DOMAIN, "127.0.0.1")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, r"requests: 4000 total, 4000 started, 4000 done, "
                                     r"4000 succeeded, 0 failed")
        self.assertIn("Application protocol: h2", out.stdout)


@unittest.skipIf(OPENSSL is None or CURL is None, "openssl and curl are needed")
class H2Floods(unittest.TestCase):
    """Each flood ends its connection with a GOAWAY; memory stays bounded and a plain client is
    served meanwhile."""

    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.site, cls.port = https_site(cls.ca)
        cls.server = Server(cls.site).start().wait_ready(cls.port)
        cls.resolve = "%s:%d:127.0.0.1" % (DOMAIN, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.site.remove()
        cls.ca.remove()

    def connect(self):
        ctx = self.ca.context(["h2"])
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        sock = ctx.wrap_socket(raw, server_hostname=DOMAIN)
        self.assertEqual(sock.selected_alpn_protocol(), "h2")
        sock.sendall(PREFACE + frame(0x4, 0, 0))
        return sock

    def test_floods(self):
        def times(f, n):
            return f * n

        open_post = frame(0x1, 0x4, 1, literal(":method", "POST") + literal(":scheme", "https") +
                          literal(":path", "/") + literal(":authority", DOMAIN))
        rapid = b"".join(get_headers(i) + frame(0x3, 0, i, struct.pack(">I", 8))
                         for i in range(1, 2 * 5000, 2))
        continuation = (frame(0x1, 0x1, 1, literal(":method", "GET")) +
                        times(frame(0x9, 0, 1), 1000))
        cases = [
            ("ping", times(frame(0x6, 0, 0, b"12345678"), 20000), {0xb}),
            ("settings", times(frame(0x4, 0, 0), 20000), {0xb}),
            ("empty data", open_post + times(frame(0x0, 0, 1), 20000), {0xb}),
            ("priority", times(frame(0x2, 0, 3, struct.pack(">I", 1) + b"\x10"), 20000), {0xb}),
            ("zero window updates", open_post + times(frame(0x8, 0, 1, b"\0\0\0\0"), 20000),
             {0x1, 0xb}),
            ("rapid reset", rapid, {0xb}),
            ("continuation", continuation, {0x1, 0xb}),
        ]
        before = rss_kib(self.server.proc.pid)
        for name, payload, codes in cases:
            with self.subTest(flood=name):
                sock = self.connect()
                sender = threading.Thread(target=lambda: self._send_all(sock, payload))
                sender.start()
                # A well-behaved client is served while the flood goes on.
                good = curl_answer("https://%s:%d/" % (DOMAIN, self.port), self.ca.cert,
                                   self.resolve, "--http2")
                self.assertEqual(good[1], "200")
                frames = read_frames(sock)
                sender.join(timeout=30)
                sock.close()
                self.assertIn(goaway_code(frames), codes)
        self.assertLess(rss_kib(self.server.proc.pid) - before, 64 << 10)

    @staticmethod
    def _send_all(sock, payload):
        try:
            sock.sendall(payload)
        except OSError:
            pass  # the server closed first, as it should

    def test_a_client_that_never_reads_is_bounded(self):
        # 100 streams for a 1 MiB file each, windows opened wide, nothing read.
        sock = self.connect()
        sock.sendall(frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0x7fffffff)) +
                     frame(0x8, 0, 0, struct.pack(">I", 0x7fffffff - 65535)) +
                     b"".join(get_headers(i, "/static/big.bin") for i in range(1, 200, 2)))
        # Over a second, while the server queues what it will, memory stays bounded and other
        # clients are served.
        peak = 0
        for _ in range(10):
            good = curl_answer("https://%s:%d/static/site.css" % (DOMAIN, self.port),
                               self.ca.cert, self.resolve, "--http2")
            self.assertEqual(good[1], "200")
            peak = max(peak, rss_kib(self.server.proc.pid))
        self.assertLess(peak, 256 << 10)
        sock.close()


@unittest.skipIf(OPENSSL is None or CURL is None, "openssl and curl are needed")
class H2Eviction(unittest.TestCase):
    def test_evicted_connections_are_told_with_a_goaway(self):
        ca = TestCA()
        site, port = https_site(ca)
        server = Server(site)
        server.spawn(porch_env(), preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, (256, 256)))
        conns = []
        try:
            server.wait_ready(port)
            ctx = ca.context(["h2"])
            # Idle HTTP/2 connections past the open-file limit: the oldest make room.
            for _ in range(300):
                raw = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock = ctx.wrap_socket(raw, server_hostname=DOMAIN)
                sock.sendall(PREFACE + frame(0x4, 0, 0))
                conns.append(sock)
            good = curl_answer("https://%s:%d/" % (DOMAIN, port), ca.cert,
                               "%s:%d:127.0.0.1" % (DOMAIN, port), "--http2")
            self.assertEqual(good[1], "200")
            self.assertEqual(goaway_code(read_frames(conns[0])), 0)
        finally:
            for c in conns:
                c.close()
            server.stop()
            site.remove()
            ca.remove()


@unittest.skipIf(OPENSSL is None or CURL is None, "openssl and curl are needed")
class H2OrderlyEnd(unittest.TestCase):
    def test_sigterm_sends_a_goaway_and_lets_the_stream_finish(self):
        ca = TestCA()
        site, port = https_site(ca)
        server = Server(site).start()
        sock = None
        try:
            server.wait_ready(port)
            raw = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock = ca.context(["h2"]).wrap_socket(raw, server_hostname=DOMAIN)
            sock.sendall(PREFACE + frame(0x4, 0, 0) + get_headers(1, "/static/big.bin"))
            frames = FrameReader(sock)
            # The stream's first window (64 KiB) arrives; the rest waits for the client.
            got = 0
            while got < 65535:
                ftype, _, stream, payload = frames.next()
                if ftype == 0x0 and stream == 1:
                    got += len(payload)
            server.proc.send_signal(signal.SIGTERM)
            while True:
                ftype, _, _, payload = frames.next()
                if ftype == 0x7:
                    break
            # No new stream, then: the last one taken is 1, and nothing went wrong.
            self.assertEqual((int.from_bytes(payload[:4], "big"), int.from_bytes(payload[4:8],
                                                                                 "big")), (1, 0))
            window = struct.pack(">I", 1 << 24)
            sock.sendall(frame(0x8, 0, 0, window) + frame(0x8, 0, 1, window))
            while True:
                f = frames.next()
                if f is None:
                    break
                if f[0] == 0x0 and f[2] == 1:
                    got += len(f[3])
            self.assertEqual(got, len(FILES["static/big.bin"]))
            self.assertEqual(server.proc.wait(timeout=10), 0)
        finally:
            if sock:
                sock.close()
            server.stop()
            site.remove()
            ca.remove()

if __name__ == "__main__":
    unittest.main()
