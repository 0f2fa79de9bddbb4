"""Socket activation and the orderly end: porch serves on the listening socket systemd passes
(LISTEN_FDS, LISTEN_PID), a restart through that socket refuses no connection, and SIGTERM lets
the answers in flight finish (for at most five seconds) before porch exits 0."""

import json
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from porch_e2e import DOMAIN, PORCH_BIN, Conn, Server, Site, fetch, porch_env, raw_request
from tls_support import OPENSSL, TestCA, tls_fetch

# systemd's first passed descriptor.
LISTEN_FDS_START = 3


class ActivatedServer(Server):
    """porch started the way systemd starts a socket-activated service: the listening sockets
    from descriptor 3 on, LISTEN_FDS their count and LISTEN_PID porch's own process id (set by
    the shell that then becomes porch)."""

    def spawn_activated(self, socks):
        fds = [s.fileno() for s in socks]

        def place():
            # Moved up first, so that no descriptor is overwritten before it is copied.
            moved = [os.dup(fd) for fd in fds]
            for i, fd in enumerate(moved):
                os.dup2(fd, LISTEN_FDS_START + i)
            os.closerange(LISTEN_FDS_START + len(fds), 65536)

        env = porch_env()
        env["LISTEN_FDS"] = str(len(fds))
        out = open(self.out_path, "ab")
        err = open(self.err_path, "ab")
        self.proc = subprocess.Popen(
            ["/bin/sh", "-c", 'LISTEN_PID=$$; export LISTEN_PID; exec "$0"', PORCH_BIN],
            cwd=self.site.dir, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
            preexec_fn=place, close_fds=False)
        out.close()
        err.close()
        return self


def listening_socket(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.bind((host, 0))
    s.listen(1024)
    return s


class SocketActivation(unittest.TestCase):
    def test_serves_on_the_passed_socket_and_says_so(self):
        # The configured port is another one: the passed socket is served all the same, and
        # the extra socket, for no listener of porch, is closed.
        site = Site()
        sock, extra = listening_socket(), listening_socket()
        server = ActivatedServer(site).spawn_activated([sock, extra])
        try:
            port = sock.getsockname()[1]
            server.wait_log(r"Run on 127\.0\.0\.1:%d$" % port)
            server.wait_log(r"socket activation: the socket on 127\.0\.0\.1:%d is not for a "
                            r"listener of porch; closed" % extra.getsockname()[1])
            r = fetch(port, target="/")
            self.assertEqual(r.status, 200)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", site.port), timeout=1).close()
        finally:
            server.stop()
            sock.close()
            extra.close()
            site.remove()

    def test_the_socket_for_the_configured_address_is_chosen(self):
        site = Site()
        other = listening_socket()
        mine = socket.socket()
        mine.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        mine.bind(("127.0.0.1", site.port))
        mine.listen(16)
        server = ActivatedServer(site).spawn_activated([other, mine])
        try:
            server.wait_log(r"Run on 127\.0\.0\.1:%d$" % site.port)
            self.assertEqual(fetch(site.port).status, 200)
        finally:
            server.stop()
            other.close()
            mine.close()
            site.remove()

    def test_a_restart_under_load_refuses_no_connection(self):
        site = Site(files={"posts/1700000000_hello.md": "hello\n"})
        sock = listening_socket()
        port = sock.getsockname()[1]
        first = ActivatedServer(site).spawn_activated([sock])
        second = None
        stop = threading.Event()
        refused, failed, answered = [], [], [0]
        lock = threading.Lock()

        def client():
            while not stop.is_set():
                try:
                    r = fetch(port, target="/hello.md")
                except ConnectionRefusedError as e:
                    with lock:
                        refused.append(repr(e))
                    continue
                except OSError as e:
                    with lock:
                        failed.append(repr(e))
                    continue
                with lock:
                    if r is None or r.status != 200:
                        failed.append(repr(r))
                    else:
                        answered[0] += 1

        try:
            first.wait_log(r"Run on 127\.0\.0\.1:%d$" % port)
            threads = [threading.Thread(target=client) for _ in range(8)]
            for t in threads:
                t.start()
            try:
                deadline = time.monotonic() + 10
                while answered[0] < 200 and time.monotonic() < deadline:
                    time.sleep(0.01)
                # As systemctl restart does: the old process ends, then the new one starts,
                # while the socket stays open and queues the clients in between.
                first.proc.send_signal(signal.SIGTERM)
                self.assertEqual(first.proc.wait(timeout=10), 0)
                before = answered[0]
                second = ActivatedServer(site).spawn_activated([sock])
                deadline = time.monotonic() + 10
                while answered[0] < before + 200 and time.monotonic() < deadline:
                    time.sleep(0.01)
            finally:
                stop.set()
                for t in threads:
                    t.join()
            self.assertEqual(refused, [])
            self.assertEqual(failed[:5], [])
            self.assertGreater(answered[0], before + 100)
            self.assertTrue(any(l.endswith(" stopped") for l in first.log_lines()))
        finally:
            first.stop()
            if second:
                second.stop()
            sock.close()
            site.remove()


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class SocketActivationWithTLS(unittest.TestCase):
    def test_the_plain_and_the_tls_socket_are_placed_by_address(self):
        ca = TestCA()
        site = Site()
        plain, tls = listening_socket(), listening_socket()
        chain, key = ca.leaf([DOMAIN])
        site.write("tls/cert.pem", chain)
        site.write("tls/key.pem", key)
        cfg = dict(site.config, LocalPort=":%d" % plain.getsockname()[1],
                   TLSPort=":%d" % tls.getsockname()[1], TLSCertFile="tls/cert.pem",
                   TLSKeyFile="tls/key.pem")
        site.write("config.json", json.dumps(cfg))
        # Passed in the other order: the addresses decide.
        server = ActivatedServer(site).spawn_activated([tls, plain])
        try:
            server.wait_logs([r"Run on 127\.0\.0\.1:%d$" % plain.getsockname()[1],
                              r"Run on 127\.0\.0\.1:%d with TLS$" % tls.getsockname()[1]])
            context = ssl.create_default_context(cafile=ca.cert)
            r, _ = tls_fetch(tls.getsockname()[1], context, DOMAIN)
            self.assertEqual(r.status, 200)
            self.assertEqual(fetch(plain.getsockname()[1]).status, 308)
        finally:
            server.stop()
            plain.close()
            tls.close()
            site.remove()
            ca.remove()


class OrderlyEnd(unittest.TestCase):
    SIZE = 32 << 20

    def setUp(self):
        self.site = Site(files={"static/big.bin": b"\x5a" * self.SIZE})
        self.server = Server(self.site).start()
        self.server.wait_ready(self.site.port)

    def tearDown(self):
        self.server.stop()
        self.site.remove()

    def test_sigterm_lets_a_32_mib_download_finish(self):
        c = Conn(self.site.port, timeout=20)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.send(raw_request("GET", "/static/big.bin"))
        got = c.sock.recv(65536)
        self.assertTrue(got.startswith(b"HTTP/1.1 200"))
        self.server.proc.send_signal(signal.SIGTERM)
        self.server.wait_log(r"SIGTERM: no new connections; finishing the answers in flight")
        # New clients are soon not taken any more: the listener closes.
        deadline = time.monotonic() + 2
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.site.port), timeout=1).close()
            except ConnectionRefusedError:
                break
            self.assertLess(time.monotonic(), deadline, "still accepting after SIGTERM")
            time.sleep(0.01)
        head, _, body = got.partition(b"\r\n\r\n")
        received = len(body)
        while True:
            chunk = c.sock.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
        c.close()
        self.assertEqual(received, self.SIZE)
        self.assertEqual(self.server.proc.wait(timeout=10), 0)
        self.server.wait_log(r" stopped$")

    def test_an_answer_that_never_drains_is_cut_after_five_seconds(self):
        c = Conn(self.site.port, timeout=20)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.send(raw_request("GET", "/static/big.bin"))
        self.assertTrue(c.sock.recv(4096).startswith(b"HTTP/1.1 200"))
        idle = Conn(self.site.port)  # between requests: closed at once
        started = time.monotonic()
        self.server.proc.send_signal(signal.SIGTERM)
        self.assertTrue(idle.wait_closed())
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(self.server.proc.wait(timeout=15), 0)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 4.5)
        self.assertLess(took, 8)
        c.close()
        idle.close()


if __name__ == "__main__":
    unittest.main()
