"""Last.fm faults end to end. The binary asks https://ws.audioscrobbler.com and checks the answer
against the system's CA store, so the faults are staged through the proxy variables
(https_proxy, HTTPS_PROXY, ALL_PROXY) pointing at a CONNECT proxy on loopback that this test
runs: nothing leaves the machine.

- a refused connection (the proxy port is closed);
- a proxy that accepts and never answers, and a tunnel that opens and then stays silent: the
  request's own time bound ends them. Slow (tens of seconds each): run only with PORCH_SLOW=1;
- a tunnel to a local TLS server with a self-signed certificate: the certificate is refused.

Each failed refresh writes exactly one log line, "None" stays the last track, start-up finishes,
and the API key appears on neither output."""

import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from rel_common import SECRET, Site, fetch, start_server, wait_until
import porch_e2e as e2e

SLOW = os.environ.get("PORCH_SLOW") == "1"
LASTFM_HOST = "ws.audioscrobbler.com"


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LoopbackListener:
    """Accepts connections on `self.sock` until it is closed or `self.stopped` is set, and hands
    each to `self._handle` on a thread of its own."""

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()


class TLSServer(LoopbackListener):
    """A TLS server on loopback whose certificate (self-signed, for the Last.fm host name) no
    system CA vouches for. Were it ever trusted, it would answer with a valid track, which the
    test would then see in /api/lastfm."""

    TRACK_JSON = (b'{"recenttracks":{"track":[{"name":"Untrusted","artist":{"#text":"Peer"},'
                  b'"album":{"#text":""},"date":{"#text":"0"}}]}}')

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="porch-rel-tls-")
        key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=" + LASTFM_HOST, "-addext",
                        "subjectAltName=DNS:" + LASTFM_HOST],
                       check=True, capture_output=True, timeout=60)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.handshakes_failed = 0
        self.handshakes_done = 0
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(10)
        try:
            with self.ctx.wrap_socket(conn, server_side=True) as tls:
                self.handshakes_done += 1
                tls.recv(65536)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\nConnection: close\r\n\r\n" %
                            len(self.TRACK_JSON) + self.TRACK_JSON)
        except (OSError, ssl.SSLError):
            self.handshakes_failed += 1
        finally:
            conn.close()

    def close(self):
        self.stopped = True
        self.sock.close()
        subprocess.run(["rm", "-rf", self.dir], check=False)


class ConnectProxy(LoopbackListener):
    """An HTTP CONNECT proxy on loopback. `mode`:
    "silent"  accepts the connection and never answers the CONNECT;
    "mute"    answers 200 and then sends nothing through the tunnel;
    "forward" answers 200 and relays the tunnel to 127.0.0.1:`forward_port`."""

    def __init__(self, mode, forward_port=None):
        self.mode = mode
        self.forward_port = forward_port
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.targets = []  # the CONNECT targets, in order
        self.lock = threading.Lock()
        self.held = []
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def connects(self):
        with self.lock:
            return len(self.targets)

    def _handle(self, conn):
        head = b""
        conn.settimeout(120)
        try:
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    conn.close()
                    return
                head += chunk
        except OSError:
            conn.close()
            return
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        with self.lock:
            self.targets.append(line)
            self.held.append(conn)
        if self.mode == "silent":
            return  # held open, never answered
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if self.mode == "mute":
            return
        upstream = socket.create_connection(("127.0.0.1", self.forward_port), timeout=10)
        with self.lock:
            self.held.append(upstream)

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            finally:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)

    def close(self):
        self.stopped = True
        self.sock.close()
        with self.lock:
            for s in self.held:
                s.close()


def proxy_env(url):
    return {"https_proxy": url, "HTTPS_PROXY": url, "ALL_PROXY": url}


class LastFMFaults(unittest.TestCase):

    def start(self, proxy_url, interval=3600, ready_timeout=30):
        self.site = Site()
        cfg = dict(self.site.config, LastFMUpdateInterval=interval)
        self.site.write("config.json", json.dumps(cfg))
        t0 = time.monotonic()
        self.server = start_server(self.site, ready_timeout=ready_timeout,
                                   env=proxy_env(proxy_url))
        return time.monotonic() - t0

    def tearDown(self):
        if getattr(self, "server", None):
            self.server.stop()
            self.site.remove()

    def failure_lines(self):
        """The refresh job's lines: any message of the Last.fm client's errors."""
        pat = re.compile(e2e.STAMP + r" (lastfm [a-z ]+ err: |len\(resp)")
        return [l for l in self.server.log_lines() if pat.search(l)]

    def check_common(self):
        """What holds after every failing refresh: "None" is still served, the failure lines
        carry the prefix and name the request failure, the first one came before the server
        listened, and the key is nowhere."""
        r = fetch(self.site.port, "GET", "/api/lastfm")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"None")
        lines = self.server.log_lines()
        fails = self.failure_lines()
        self.assertGreaterEqual(len(fails), 1, lines)
        for l in fails:
            self.assertRegex(l, "^" + re.escape(e2e.DOMAIN + " | ") + e2e.STAMP +
                             " lastfm get resp err: .+")
        run_on = [i for i, l in enumerate(lines) if " Run on " in l]
        self.assertEqual(len(run_on), 1, lines)
        self.assertLess(lines.index(fails[0]), run_on[0], "first refresh after listening")
        self.assertNotIn(SECRET, self.server.stderr())
        self.assertNotIn(SECRET, self.server.stdout())
        self.assertNotIn(SECRET.encode(), r.body)
        return fails

    def test_refused_connection(self):
        took = self.start("http://127.0.0.1:%d" % closed_port())
        fails = self.check_common()
        self.assertEqual(len(fails), 1, fails)
        print("\nrefused: start-up finished in %.2fs; log: %s" % (took, fails[0]))

    def test_self_signed_certificate(self):
        tls = TLSServer()
        proxy = ConnectProxy("forward", tls.port)
        try:
            # A one-second interval: several refreshes fail in turn, each with one line.
            took = self.start(proxy.url, interval=1)
            self.assertGreaterEqual(proxy.connects(), 1)
            self.assertEqual(proxy.targets[0], "CONNECT %s:443 HTTP/1.1" % LASTFM_HOST)
            # Lines are written after their CONNECT: a snapshot of the lines taken before the
            # count can never exceed it, and the two meet once the last refresh has logged.
            samples = []

            def settled():
                n_lines = len(self.failure_lines())
                n_conn = proxy.connects()
                samples.append((n_lines, n_conn))
                return n_conn >= 3 and n_lines == n_conn

            self.assertTrue(wait_until(settled, 20, step=0.02), samples[-5:])
            self.assertTrue(all(l <= c for l, c in samples), [s for s in samples if s[0] > s[1]])
            fails = self.check_common()
            self.assertEqual(tls.handshakes_done, 0)
            self.assertGreaterEqual(tls.handshakes_failed, 1)
            for l in fails:
                self.assertRegex(l.lower(), "certificate")
            print("\nself-signed: start-up finished in %.2fs; %d refreshes, %d log lines; %s" %
                  (took, proxy.connects(), len(fails), fails[0]))
        finally:
            proxy.close()
            tls.close()

    @unittest.skipUnless(SLOW, "slow (the request's time bound): set PORCH_SLOW=1")
    def test_silent_proxy_and_silent_tunnel(self):
        for mode in ("silent", "mute"):
            with self.subTest(mode=mode):
                proxy = ConnectProxy(mode)
                try:
                    took = self.start(proxy.url, ready_timeout=90)
                    fails = self.check_common()
                    self.assertEqual(len(fails), 1, fails)
                    self.assertEqual(proxy.connects(), 1)
                    print("\n%s proxy: start-up finished after %.1fs; log: %s" %
                          (mode, took, fails[0]))
                finally:
                    proxy.close()
                    self.server.stop()
                    self.site.remove()
                    self.server = None


if __name__ == "__main__":
    unittest.main()
