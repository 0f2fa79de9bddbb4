"""Shared pieces of the reliability tests: the end-to-end harness (site folders, the server
runner, the raw client) from tests/e2e, plus what these tests add to it: per-server environment
and open-file limits, the server's resident memory and descriptor count, and deadlines.

Standard library only. The binary comes from PORCH_BIN (set by CTest)."""

import os
import resource
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import porch_e2e as e2e  # noqa: E402  (the path above makes it importable)

SECRET = e2e.SECRET
Site = e2e.Site
Conn = e2e.Conn
fetch = e2e.fetch
raw_request = e2e.raw_request


def raise_own_nofile(wanted):
    """Raises this process's open-file limit to `wanted` (at most the hard limit); returns the
    soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def _binary_mentions(token, path=None):
    try:
        with open(path or e2e.PORCH_BIN, "rb") as f:
            return token in f.read()
    except OSError:
        return False


def is_sanitized(path=None):
    """True when the binary was built with AddressSanitizer (it then runs slower and keeps freed
    memory in quarantine, which shows as resident memory)."""
    return _binary_mentions(b"__asan_init", path)


def has_vptr_checks(path=None):
    """True when the binary carries UndefinedBehaviorSanitizer's dynamic type checks. Their
    runtime probes memory through a pipe, and when no descriptor is left for it, it reports an
    "invalid vptr" for a sound object: such a binary cannot run out of descriptors cleanly."""
    return _binary_mentions(b"__ubsan_handle_dynamic_type_cache_miss", path)


class Server(e2e.Server):
    """The harness's runner with extra environment (`env`, applied over the harness's closed
    proxy settings), an optional open-file limit (soft and hard, so the server cannot raise it
    again) and an optional data-segment limit in bytes (RLIMIT_DATA)."""

    def __init__(self, site, env=None, nofile=None, data=None):
        super().__init__(site)
        self.env = env or {}
        self.nofile = nofile
        self.data = data

    def start(self):
        env = e2e.porch_env()
        env.update(self.env)
        nofile, data = self.nofile, self.data

        def limit():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if data is not None:
                resource.setrlimit(resource.RLIMIT_DATA, (data, data))

        limited = nofile is not None or data is not None
        return self.spawn(env, preexec_fn=limit if limited else None)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def status_field(self, name):
        """A field of /proc/<pid>/status in kB (VmRSS, VmHWM, ...)."""
        with open("/proc/%d/status" % self.proc.pid, encoding="ascii") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise AssertionError("no %s in /proc/%d/status" % (name, self.proc.pid))

    def rss_kb(self):
        return self.status_field("VmRSS")

    def open_sockets(self):
        """How many of the server's descriptors are sockets."""
        fd_dir = "/proc/%d/fd" % self.proc.pid
        n = 0
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"):
                    n += 1
            except OSError:
                pass
        return n


def start_server(site, ready_timeout=30, **kw):
    server = Server(site, **kw).start()
    server.wait_ready(site.port, timeout=ready_timeout)
    return server


class ServedSiteCase(unittest.TestCase):
    """A test against one site served by a porch of its own: serve() starts it, and the sockets the
    test keeps in self.socks, the server and the site are all gone after the test."""

    def serve(self, site, **kw):
        self.site = site
        self.server = start_server(site, **kw)
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.server.stop()
        self.site.remove()


def wait_until(pred, timeout, step=0.05):
    """Polls `pred` until it is true or `timeout` seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


def try_fetch(port, target="/", method="GET", headers=None, timeout=5):
    """One request on a fresh connection; None instead of an exception when it fails."""
    try:
        c = Conn(port, timeout=timeout)
    except OSError:
        return None
    try:
        h = {"Connection": "close"}
        h.update(headers or {})
        c.send(raw_request(method, target, h))
        return c.read_response(head=(method == "HEAD"))
    except (OSError, AssertionError, ValueError):
        return None
    finally:
        c.close()


def conn_of(sock):
    """The harness's raw client over an already connected socket."""
    c = Conn.__new__(Conn)
    c.sock, c.buf, c.closed = sock, b"", False
    return c


def connect_idle(port, count, timeout=5):
    """Opens `count` connections to the server and sends nothing; returns the sockets."""
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            socks.append(s)
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks
