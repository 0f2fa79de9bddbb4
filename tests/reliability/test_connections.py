"""Connection load against the built server: thousands of idle connections, running out of
file descriptors, and clients that stop reading a large answer. Each case starts its own server
in a temporary site folder on loopback and ends it; every loop is bounded in count and time."""

import hashlib
import random
import selectors
import socket
import time
import unittest

from rel_common import (ServedSiteCase, Site, connect_idle, conn_of, has_vptr_checks,
                        raise_own_nofile, raw_request, try_fetch, wait_until)

MAIN = "/"
CSS = "/static/site.css"


class IdleConnections(ServedSiteCase):
    """5,000 connections held open and idle: some never sent a byte, some sent one request and
    stay kept alive. Meanwhile ordinary clients are answered, and the idle ones are still
    served when they finally speak."""

    IDLE = 5000

    def setUp(self):
        have = raise_own_nofile(self.IDLE + 1000)
        if have < self.IDLE + 200:
            self.skipTest("open-file limit %d is too low for %d connections" % (have, self.IDLE))
        self.serve(Site())

    def test_idle_connections_do_not_block_others(self):
        port = self.site.port
        t0 = time.monotonic()
        self.socks = connect_idle(port, self.IDLE)
        # Every other connection makes one keep-alive request first and then falls silent.
        kept = []
        for i, s in enumerate(self.socks):
            if i % 2 == 0:
                c = conn_of(s)
                c.send(raw_request("GET", MAIN))
                r = c.read_response()
                self.assertIsNotNone(r)
                self.assertEqual(r.status, 200)
                kept.append(c)
        # The server has taken every one of them (not merely the kernel's backlog).
        held = wait_until(lambda: self.server.open_sockets() >= self.IDLE, 30)
        self.assertTrue(held, "server holds %d sockets" % self.server.open_sockets())
        held_now = self.server.open_sockets()

        # Ordinary clients on fresh connections, while all of that stays open.
        sent = failures = 0
        for i in range(300):
            target = MAIN if i % 3 else CSS
            r = try_fetch(port, target, timeout=5)
            sent += 1
            if r is None or r.status != 200:
                failures += 1
        self.assertEqual(failures, 0)

        # The silent ones were not dropped: a sample of both kinds is answered now.
        late = 0
        for c in kept[::100]:
            c.send(raw_request("GET", CSS))
            r = c.read_response()
            self.assertIsNotNone(r)
            self.assertEqual(r.status, 200)
            late += 1
        for s in self.socks[1::100]:
            c = conn_of(s)
            c.send(raw_request("GET", MAIN))
            r = c.read_response()
            self.assertIsNotNone(r)
            self.assertEqual(r.status, 200)
            late += 1
        self.assertTrue(self.server.alive())
        print("\nidle connections: %d held by the server (%d sockets), %d requests from other "
              "clients, %d failed, %d late requests on idle connections answered, %.1fs, "
              "server RSS %d kB" % (self.IDLE, held_now, sent, failures, late,
                                    time.monotonic() - t0, self.server.rss_kb()))


class DescriptorExhaustion(ServedSiteCase):
    """With the server's open-file limit at 256 (soft and hard), 1,000 clients connect and each
    sends a request. The server keeps running, never holds more sockets than its descriptors
    allow, and once the clients have gone it serves normally again."""

    LIMIT = 256
    ATTEMPTS = 1000

    def setUp(self):
        if has_vptr_checks():
            self.skipTest("UBSan's vptr check needs spare descriptors itself (it reports a sound "
                          "object as invalid when its probe pipe cannot be made)")
        raise_own_nofile(self.ATTEMPTS + 500)
        self.serve(Site(), nofile=self.LIMIT)

    def connect_many(self, n, timeout):
        """Non-blocking connects, all at once; returns the sockets whose connect completed
        within `timeout`, closing the rest."""
        sel = selectors.DefaultSelector()
        pending = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.site.port))
            sel.register(s, selectors.EVENT_WRITE)
            pending.append(s)
        done = []
        deadline = time.monotonic() + timeout
        left = set(pending)
        while left and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                sel.unregister(s)
                left.discard(s)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    done.append(s)
                else:
                    s.close()
        for s in left:
            sel.unregister(s)
            s.close()
        sel.close()
        return done

    def collect_answers(self, socks, timeout):
        """Sends one keep-alive request on each socket and watches them for `timeout` seconds:
        returns (answered, closed without an answer, silent)."""
        sel = selectors.DefaultSelector()
        req = raw_request("GET", MAIN)
        for s in socks:
            try:
                s.send(req)
            except OSError:
                continue
            sel.register(s, selectors.EVENT_READ, b"")
        answered = closed = 0
        deadline = time.monotonic() + timeout
        while sel.get_map() and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    sel.unregister(s)
                    closed += 1
                    continue
                data = key.data + chunk
                if b"\r\n" in data:
                    self.assertTrue(data.startswith(b"HTTP/1.1 "), data[:80])
                    sel.unregister(s)
                    answered += 1
                else:
                    sel.modify(s, selectors.EVENT_READ, data)
        silent = len(sel.get_map())
        sel.close()
        return answered, closed, silent

    def test_survives_and_recovers(self):
        t0 = time.monotonic()
        self.socks = self.connect_many(self.ATTEMPTS, timeout=10)
        connected = len(self.socks)
        answered, closed, silent = self.collect_answers(self.socks, timeout=5)
        self.assertTrue(self.server.alive(), self.server.stderr()[-2000:])
        # The limit was in force: never more sockets than descriptors. Idle connections make
        # room for new ones (test_pressure), so how many were answered depends on timing.
        self.assertGreater(answered, 0)
        self.assertLessEqual(self.server.open_sockets(), self.LIMIT)

        for s in self.socks:
            s.close()
        self.socks = []
        # Once the clients have gone the server takes connections again...
        first = wait_until(lambda: try_fetch(self.site.port, MAIN, timeout=2), 30, step=0.2)
        self.assertIsNotNone(first, "no answer after the clients closed; stderr:\n" +
                             self.server.stderr()[-2000:])
        recovered = time.monotonic() - t0
        # ...and serves normally, files (which need descriptors too) included.
        failures = 0
        for i in range(100):
            r = try_fetch(self.site.port, CSS if i % 2 else MAIN)
            if r is None or r.status != 200:
                failures += 1
        self.assertEqual(failures, 0)
        self.assertTrue(self.server.alive())
        accept_errors = sum(1 for l in self.server.log_lines() if "ccept" in l)
        print("\nopen-file limit %d: %d of %d connections completed, %d answered, %d closed "
              "unanswered, %d left waiting; %d log lines about accepting; serving again after "
              "%.1fs, then 100 requests with %d failures" %
              (self.LIMIT, connected, self.ATTEMPTS, answered, closed, silent, accept_errors,
               recovered, failures))


class StalledReaders(ServedSiteCase):
    """Clients that ask for a 10 MB file and never read the answer hold only their own
    connections: more of them than the server has worker threads, while others are served,
    including the same file in full. A stalled answer is intact when its client resumes."""

    SIZE = 10 * 1024 * 1024
    STALLED = 40

    def setUp(self):
        raise_own_nofile(1024)
        self.body = random.Random(9).randbytes(self.SIZE)
        self.serve(Site(files={"static/big.bin": self.body}))

    def test_stalled_reader_ties_up_only_its_connection(self):
        port = self.site.port
        digest = hashlib.sha256(self.body).hexdigest()
        for _ in range(self.STALLED):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.sendall(raw_request("GET", "/static/big.bin"))
            self.socks.append(s)
        time.sleep(0.5)  # the server has filled those sockets' buffers by now

        t0 = time.monotonic()
        small = 0
        for i in range(200):
            r = try_fetch(port, MAIN if i % 2 else CSS, timeout=5)
            self.assertIsNotNone(r, "request %d got no answer" % i)
            self.assertEqual(r.status, 200)
            small += 1
        full = 0
        for _ in range(3):
            r = try_fetch(port, "/static/big.bin", timeout=10)
            self.assertIsNotNone(r)
            self.assertEqual(r.status, 200)
            self.assertEqual(len(r.body), self.SIZE)
            self.assertEqual(hashlib.sha256(r.body).hexdigest(), digest)
            full += 1
        served_in = time.monotonic() - t0

        # The first stalled client resumes and gets the whole file, unchanged.
        s = self.socks.pop(0)
        c = conn_of(s)
        r = c.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(hashlib.sha256(r.body).hexdigest(), digest)
        s.close()
        self.assertTrue(self.server.alive())
        print("\nstalled readers: %d clients never reading a 10 MB answer; meanwhile %d small "
              "answers and %d full 10 MB downloads in %.2fs; a resumed stalled answer was "
              "intact" % (self.STALLED, small, full, served_in))


if __name__ == "__main__":
    unittest.main()
