"""Hostile TLS clients against porch's own HTTPS: thousands of handshakes that stall (connected
and silent, or a ClientHello cut short), bytes that are no TLS at all, ClientHellos without SNI or
naming another host. With the server's open-file limit at 1,024 and twice as many attackers as
that, new clients (with SNI, without, with an unknown name) are served within the deadline, the
stalled handshakes are evicted oldest first and logged, and memory stays bounded."""
import os
import socket
import ssl
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from rel_common import (ServedSiteCase, Site, has_vptr_checks, is_sanitized,  # noqa: E402
                        raise_own_nofile)
from test_pressure import ANSWER_DEADLINE, closed_by_server  # noqa: E402
from tls_support import OPENSSL, TestCA, raw_request, serve_https  # noqa: E402

DOMAIN = "e2e.example"
# The start of a ClientHello record (handshake, TLS 1.0 record version, 512 bytes announced)
# whose rest never comes.
CUT_HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 40


def tls_get(port, ca, name, timeout=5):
    """A whole HTTPS request on a fresh connection; (status, seconds)."""
    ctx = ssl.create_default_context(cafile=ca.cert)
    if name != DOMAIN:
        ctx.check_hostname = False
    t0 = time.monotonic()
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with ctx.wrap_socket(raw, server_hostname=name) as s:
        s.sendall(raw_request("GET", "/", {"Connection": "close"}, host=DOMAIN))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1]), time.monotonic() - t0


@unittest.skipIf(OPENSSL is None, "openssl is needed for the certificate")
class StalledHandshakes(ServedSiteCase):
    LIMIT = 1024
    ATTACKERS = 2000

    def setUp(self):
        if has_vptr_checks():
            self.skipTest("UBSan's vptr check needs spare descriptors itself")
        raise_own_nofile(self.ATTACKERS + 1000)
        self.ca = TestCA()
        site = Site()
        _, _, self.tls_port = serve_https(site, self.ca, [DOMAIN])
        self.serve(site, nofile=self.LIMIT)
        self.server.wait_ready(self.tls_port)

    def tearDown(self):
        super().tearDown()
        self.ca.remove()

    def probe(self):
        slowest = 0.0
        for name in (DOMAIN, None, "unknown.example"):
            status, took = tls_get(self.tls_port, self.ca, name)
            self.assertEqual(status, 200)
            slowest = max(slowest, took)
        self.assertLess(slowest, ANSWER_DEADLINE)
        return slowest

    def test_bounded_and_served(self):
        before = self.server.rss_kb()
        slowest = self.probe()
        for wave in range(self.ATTACKERS // 250):
            for i in range(250):
                try:
                    s = socket.create_connection(("127.0.0.1", self.tls_port), timeout=5)
                except OSError:
                    continue
                try:
                    if i % 2:
                        s.sendall(CUT_HELLO)
                    if i % 50 == 0:
                        s.sendall(b"\x00garbage, not a record" * 10)
                except OSError:
                    pass
                self.socks.append(s)
            slowest = max(slowest, self.probe())
        self.assertTrue(self.server.alive(), self.server.stderr()[-2000:])
        rss = self.server.rss_kb()
        closed = [closed_by_server(s) for s in self.socks]
        self.assertGreater(sum(closed), self.ATTACKERS - self.LIMIT)
        self.assertTrue(all(closed[:200]), "an early stalled handshake was kept")
        self.assertLess(sum(closed[-100:]), 50, "the newest were closed before older ones")
        # At most the open-file limit's worth of handshakes is held at a time, a few tens of KiB
        # each. (AddressSanitizer's quarantine makes its figure say little.)
        if not is_sanitized():
            self.assertLess(rss - before, 96 * 1024)
        self.server.wait_log(r"http: TLS handshake from 127\.0\.0\.1:\d+ evicted before it "
                             r"finished \(\d+ more since the last line\)$")
        self.server.wait_log(r"http: TLS handshake error from 127\.0\.0\.1:\d+: ")
        print("\nstalled handshakes: %d attackers at an open-file limit of %d: %d closed, RSS %d kB "
              "(+%d kB); slowest new client %.3fs" %
              (self.ATTACKERS, self.LIMIT, sum(closed), rss, rss - before, slowest))


if __name__ == "__main__":
    unittest.main()
