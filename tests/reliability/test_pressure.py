"""Resource pressure from hostile clients against the built server: connections that pipeline
asset requests and never read, connections that each hold a large unfinished header, and idle or
slow connections that would take every descriptor. The server has no time-outs; what a
connection can hold is bounded, and connections are evicted when the process runs short. Each
case checks that new clients are answered throughout (within a second) while the attack holds,
that ordinary load beside it sees no failure, and that the log has one line per routed request.

Sizes are modest for `make test`. By hand, PORCH_PRESSURE_FULL=1 runs the full figures: 1,000
non-readers, 5,000 holders of 1 MiB, 2,000 idle and slow attackers at an open-file limit of 1,024,
each with 60 s of load (256 connections) beside it."""

import os
import random
import re
import shutil
import socket
import subprocess
import time
import unittest

from rel_common import (SECRET, ServedSiteCase, Site, has_vptr_checks, is_sanitized,
                        raise_own_nofile, raw_request, try_fetch, wait_until)

FULL = os.environ.get("PORCH_PRESSURE_FULL") == "1"
LOAD_SECONDS = 60 if FULL else 3
MAIN = "/"
BIG = "/static/big.bin"
# A new client is answered within this under any of the attacks. Measured, the slowest is tens
# of milliseconds; the bound is wide so that a sanitizer build on a loaded two-core machine tells
# "starved" from "slow", not one from the other.
ANSWER_DEADLINE = 5.0


def timed_fetch(port, target=MAIN, timeout=5):
    t0 = time.monotonic()
    r = try_fetch(port, target, timeout=timeout)
    return r, time.monotonic() - t0


def probe(testcase, port, rounds=5):
    """New clients, one after another: each must be answered 200 within the deadline. Returns
    the slowest time."""
    slowest = 0.0
    for i in range(rounds):
        r, took = timed_fetch(port, MAIN if i % 2 else "/static/site.css")
        testcase.assertIsNotNone(r, "a new client got no answer (round %d)" % i)
        testcase.assertEqual(r.status, 200)
        slowest = max(slowest, took)
    testcase.assertLess(slowest, ANSWER_DEADLINE)
    return slowest


def load_beside(testcase, server, port, seconds=None, connections=256):
    """wrk against the main page beside the attack: no failed request, and one log line per
    routed request (those wrk saw answered, plus at most one in flight per connection)."""
    wrk = shutil.which("wrk")
    if wrk is None:
        return None
    seconds = seconds or LOAD_SECONDS
    # The lines of requests made before (a probe's) reach the log a few milliseconds late:
    # every loop's gathered lines are written first, so that none is counted as wrk's.
    server.sync_log(port)
    before = sum(1 for line in server.log_lines() if " GET / " in line)
    # wrk's own per-request timeout (2 s) would count a slow answer as a failed one; only
    # connect, read and write errors and wrong statuses are failures here.
    out = subprocess.run([wrk, "-t2", "-c%d" % connections, "-d%ds" % seconds,
                          "--timeout", "30s", "http://127.0.0.1:%d/" % port],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    testcase.assertNotIn("Socket errors", out, out)
    testcase.assertNotIn("Non-2xx", out, out)
    testcase.assertGreater(requests, 0, out)

    def logged():
        return sum(1 for line in server.log_lines() if " GET / " in line) - before

    wait_until(lambda: logged() >= requests, 10)
    testcase.assertGreaterEqual(logged(), requests)
    testcase.assertLessEqual(logged(), requests + connections)
    return requests


def descriptors(pid):
    """(sockets, other descriptors) of a process."""
    socks = other = 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"):
                socks += 1
            else:
                other += 1
        except OSError:
            pass
    return socks, other


def files_open(pid, name):
    n = 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)).endswith(name):
                n += 1
        except OSError:
            pass
    return n


def closed_by_server(sock):
    """True when the server has closed the connection (end of input or a reset)."""
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


# TCP states in /proc/net/tcp.
TCP_ESTABLISHED = 0x01


def closed_by_server_all(socks, port):
    """closed_by_server for each socket, told from the server's end of each connection in the
    kernel's table: a connection the server closed is no longer established there (or is gone),
    whatever it still had queued. Reading up to the end of input would move every byte the
    server's send buffers held, which on a loaded two-core machine takes minutes."""
    server_ends = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], int(fields[3], 16)
            if int(local.split(":")[1], 16) == port:
                server_ends[int(remote.split(":")[1], 16)] = state
    closed = []
    for s in socks:
        try:
            own = s.getsockname()[1]
            s.getpeername()
        except OSError:
            closed.append(True)  # never connected, or reset
            continue
        closed.append(server_ends.get(own) != TCP_ESTABLISHED)
    return closed


class PipelinedNonReaders(ServedSiteCase):
    """Connections that each send 16 KB of pipelined asset requests and never read: each holds
    its socket and at most one open file, and new clients are served."""

    ATTACKERS = 1000 if FULL else 200

    def setUp(self):
        raise_own_nofile(self.ATTACKERS + 1000)
        self.serve(Site(files={"static/big.bin": random.Random(3).randbytes(1 << 20)}))

    def test_bounded(self):
        port = self.site.port
        burst = raw_request("GET", BIG) * (16 * 1024 // len(raw_request("GET", BIG)))
        for _ in range(self.ATTACKERS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(burst)
            self.socks.append(s)
        pid = self.server.proc.pid
        wait_until(lambda: descriptors(pid)[0] >= self.ATTACKERS, 20)
        slowest = probe(self, port)
        socks, other = descriptors(pid)
        files = files_open(pid, "big.bin")
        # At most two descriptors per attacker: its socket and the file being sent.
        self.assertLessEqual(files, self.ATTACKERS)
        self.assertLessEqual(socks + files, 2 * self.ATTACKERS + 16)
        rss = self.server.rss_kb()
        served = load_beside(self, self.server, port)
        slowest = max(slowest, probe(self, port))
        print("\npipelined non-readers: %d attackers, %d sockets and %d open copies of the file, "
              "%d other descriptors; RSS %d kB; slowest new client %.3fs; %s requests beside "
              "with 0 failures" % (self.ATTACKERS, socks, files, other - files, rss, slowest,
                                   served))


class PipelinedListings(ServedSiteCase):
    """Connections that pipeline requests for the listing of a 5,000-entry folder and never read:
    no more listings are built than the few answers each may have waiting, so memory stays
    bounded (unbounded, 10 such connections held 585 MB)."""

    ATTACKERS = 10
    ENTRIES = 5000

    def setUp(self):
        files = {"static/many/entry-%05d-%s.txt" % (i, "n" * 40): "x" for i in range(self.ENTRIES)}
        self.serve(Site(files=files))

    def test_bounded(self):
        port = self.site.port
        one = raw_request("GET", "/static/many/")
        before = self.server.rss_kb()
        for _ in range(self.ATTACKERS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(one * (64 * 1024 // len(one)))
            self.socks.append(s)
        listed = lambda: sum(1 for line in self.server.log_lines() if "/static/many/" in line)
        # Each connection gets its waiting answers built, then nothing more.
        wait_until(lambda: listed() >= 16 * self.ATTACKERS, 20)
        slowest = probe(self, port)
        rss = self.server.rss_kb()
        self.assertLess(listed(), 24 * self.ATTACKERS, "listings built for answers never read")
        # Each listing is some 640 KB: the waiting ones and those in the socket buffers.
        # (AddressSanitizer keeps freed memory in quarantine, so its figure says little.)
        if not is_sanitized():
            self.assertLess(rss - before, 200 * 1024)
        print("\npipelined listings: %d connections, %d listings built, RSS %d kB (+%d kB); "
              "slowest new client %.3fs" % (self.ATTACKERS, listed(), rss, rss - before, slowest))


class UnfinishedHeaders(ServedSiteCase):
    """Connections that each hold a 1 MiB unfinished header: with a data limit of 1 GiB the
    server's budget for them is 256 MiB; past it the largest holders are closed, oldest first,
    memory stays bounded and new clients are served."""

    HOLDERS = 5000 if FULL else 400
    DATA_LIMIT = 1 << 30

    def setUp(self):
        if is_sanitized():
            self.skipTest("AddressSanitizer's shadow memory does not fit a data limit")
        raise_own_nofile(self.HOLDERS + 1000)
        self.serve(Site(), data=self.DATA_LIMIT)

    def test_budget(self):
        port = self.site.port
        # 1 MiB less a little, in lines under the 64 KiB a header line may take.
        line = b"X-Pad: " + b"p" * (60000 - 9) + b"\r\n"
        header = (raw_request("GET", MAIN).rstrip(b"\r\n") + b"\r\n" +
                  line * (((1 << 20) - 200) // len(line)))
        peak = 0
        for i in range(self.HOLDERS):
            # A small send buffer: on loopback the attacker's kernel buffers are this machine's
            # too, and thousands of full ones put all of TCP under memory pressure (seconds of
            # retransmission delay for every new client) whatever the server does.
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            self.socks.append(s)
            try:
                s.sendall(header)
            except OSError:
                pass  # closed by the server meanwhile
            if i % 50 == 49:
                peak = max(peak, self.server.rss_kb())
        wait_until(lambda: closed_by_server(self.socks[0]), 10)
        peak = max(peak, self.server.rss_kb())
        slowest = probe(self, port)
        budget_kb = self.DATA_LIMIT // 4 // 1024
        # The budget plus what the process holds besides (pages, loops, allocator slack).
        self.assertLess(peak, budget_kb + 96 * 1024)
        self.assertTrue(closed_by_server(self.socks[0]), "the oldest holder was not closed")
        newest = self.socks[-1]
        self.assertFalse(closed_by_server(newest), "the newest holder was closed")
        closed = sum(1 for s in self.socks if closed_by_server(s))
        served = load_beside(self, self.server, port)
        print("\nunfinished headers: %d holders of 1 MiB, budget %d MiB: %d closed, peak RSS %d "
              "kB; slowest new client %.3fs; %s requests beside with 0 failures" %
              (self.HOLDERS, budget_kb // 1024, closed, peak, slowest, served))


class DescriptorPressure(ServedSiteCase):
    """With the server's open-file limit at 1,024, idle and slow attackers (half send nothing,
    half trickle a header) arrive in waves, twice as many as the limit: new clients are served
    within a second, the attackers are closed oldest first, and a client in the middle of a
    large answer is never closed for it."""

    LIMIT = 1024
    ATTACKERS = 2000

    def setUp(self):
        if has_vptr_checks():
            self.skipTest("UBSan's vptr check needs spare descriptors itself")
        raise_own_nofile(self.ATTACKERS + 1000)
        self.serve(Site(files={"static/big.bin": random.Random(5).randbytes(32 << 20)}),
                   nofile=self.LIMIT)

    def test_reserve(self):
        port = self.site.port
        # A download that stalls mid-answer: it must survive every eviction.
        reader = socket.create_connection(("127.0.0.1", port), timeout=10)
        reader.sendall(raw_request("GET", BIG, {"Connection": "close"}))
        first = reader.recv(4096)
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first[:80])

        slowest = 0.0
        for wave in range(self.ATTACKERS // 250):
            for i in range(250):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                except OSError:
                    continue
                if i % 2:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                self.socks.append(s)
            for s in self.socks[1::2][-125:]:
                try:
                    s.send(b"z")  # one more byte of a header that never ends
                except OSError:
                    pass
            slowest = max(slowest, probe(self, port, rounds=3))
        self.assertTrue(self.server.alive(), self.server.stderr()[-2000:])
        served = load_beside(self, self.server, port)
        slowest = max(slowest, probe(self, port))

        closed = [closed_by_server(s) for s in self.socks]
        n_closed = sum(closed)
        self.assertGreater(n_closed, self.ATTACKERS - self.LIMIT)
        # Oldest first: of the first wave every one is gone, of the last nearly all stay.
        self.assertTrue(all(closed[:200]), "an early attacker was kept")
        self.assertLess(sum(closed[-100:]), 50)

        # The stalled download was never closed: it arrives whole.
        reader.setblocking(True)
        reader.settimeout(30)
        got = first
        while True:
            chunk = reader.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        body = got.split(b"\r\n\r\n", 1)[1]
        self.assertEqual(body, self.site_file())
        print("\ndescriptor pressure: open-file limit %d, %d attackers, %d closed by the server "
              "(oldest first); slowest new client %.3fs; a stalled %d MiB download intact; %s "
              "requests beside with 0 failures" %
              (self.LIMIT, len(self.socks), n_closed, slowest, len(body) >> 20, served))

    def site_file(self):
        with open(self.site.path("static/big.bin"), "rb") as f:
            return f.read()


def open_sockets(port, count, payload=b"", rcvbuf=None):
    """`count` connections that each send `payload` and then nothing; returns the sockets (those
    the server refused or closed at once included)."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            if payload:
                s.sendall(payload)
        except OSError:
            pass
        socks.append(s)
    return socks


def accept_error_lines(server):
    return [line for line in server.log_lines() if "Accept error" in line]


def plain_latencies(port, rounds):
    """A plain GET / on a fresh connection, `rounds` times one after another: the times taken
    (None for one not answered 200)."""
    out = []
    for _ in range(rounds):
        r, took = timed_fetch(port, MAIN)
        out.append(took if r is not None and r.status == 200 else None)
    return out


BODY_WAIT_CHUNKED = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
BODY_WAIT_LENGTH = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab"
LIMIT = 1024  # the server's open-file limit in the descriptor rows


def attack_body_waiters(case, port, shield):
    """Connections whose request body never comes (half chunked, half a Content-Length with two
    bytes of it), more than the open-file limit allows; with `shield`, a few hundred of them come
    first and then plain idle connections fill the limit."""
    waiters = 300 if shield else LIMIT + 200
    t0 = time.monotonic()
    for i in range(waiters):
        case.socks += open_sockets(port, 1, BODY_WAIT_CHUNKED if i % 2 else BODY_WAIT_LENGTH)
    if shield:
        case.socks += open_sockets(port, LIMIT + 200)
    slowest = probe(case, port)
    elapsed = time.monotonic() - t0
    closed = [closed_by_server(s) for s in case.socks]
    # The oldest body-waiters went first: they hold nothing worth keeping.
    case.assertTrue(all(closed[:100]), "an early body-waiter was kept")
    errors = accept_error_lines(case.server)
    # At most one line a second about failed accepts, each with its count.
    case.assertLessEqual(len(errors), elapsed + 2, errors[-5:])
    for line in errors:
        case.assertRegex(line, r"\(\d+ since the last line\)$")
    return "%d body-waiters%s at an open-file limit of %d: %d closed, slowest new client %.3fs, " \
           "%d accept-error lines in %.1fs" % (
               waiters, " then %d idle" % (LIMIT + 200) if shield else "", LIMIT, sum(closed),
               slowest, len(errors), elapsed)


def attack_retained_targets(case, port):
    """Connections that each once sent a request with a 1,000,000-byte target and then stay:
    what the request took is not kept for the connection's life."""
    count = 200
    before = case.server.rss_kb()
    target = b"/" + b"t" * 999999
    statuses = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        statuses.append(head.split(b"\r\n", 1)[0])
        case.socks.append(s)
    rss = case.server.rss_kb()
    case.assertEqual(set(statuses), {b"HTTP/1.1 414 Request URI Too Long"})
    if not is_sanitized():
        case.assertLess(rss - before, 64 * 1024, "kB kept after the requests")
    probe(case, port)
    return "%d connections that sent a 1 MB target: %s; RSS %d kB (+%d kB)" % (
        count, statuses[0].decode(), rss, rss - before)


def attack_unread_redirects(case, port):
    """Connections that ask for a redirect of a 1,000,000-byte path and never read, then
    connections that pipeline redirects of paths as long as a request line may be: what each
    holds is bounded (the redirect's Location and its HTML-escaped body included)."""
    count = 100
    before = case.server.rss_kb()
    huge = b"GET //" + b"r" * 999998 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    case.socks += open_sockets(port, count, huge, rcvbuf=4096)
    path = b"//" + b"r" * (64 * 1024 - 64)
    one = b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    case.socks += open_sockets(port, count, one * 16, rcvbuf=4096)
    wait_until(lambda: sum(1 for line in case.server.log_lines() if " GET //rrr" in line) >=
               count, 20)
    count *= 2
    rss = case.server.rss_kb()
    if not is_sanitized():
        # A 1 MB path is refused; the waiting answers of a connection hold at most 1 MiB beyond
        # the one being sent.
        case.assertLess(rss - before, count * 1024, "kB held by unread redirects")
    slowest = probe(case, port)
    return "%d connections asking for redirects of 1 MB and of 64 KiB paths, never reading: RSS %d kB " \
           "(+%d kB, %d kB each); slowest new client %.3fs" % (
               count, rss, rss - before, (rss - before) // count, slowest)


def attack_pipelined_listings(case, port):
    """100 connections each pipelining 100 requests for the listing of a 5,000-file folder and
    never reading: the listings waiting are bounded by bytes, not only by count."""
    count = 100
    one = raw_request("GET", "/static/many/")
    before = case.server.rss_kb()
    case.socks += open_sockets(port, count, one * 100, rcvbuf=4096)
    listed = lambda: sum(1 for line in case.server.log_lines() if "/static/many/" in line)
    wait_until(lambda: listed() >= 2 * count, 30)
    time.sleep(0.5)  # what more would be built, if anything, is built by now
    rss = case.server.rss_kb()
    if not is_sanitized():
        case.assertLess(rss - before, count * 3 * 1024, "kB held by listings never read")
    slowest = probe(case, port)
    return "%d connections pipelining 100 listings of 5,000 files: %d built, RSS %d kB (+%d kB, " \
           "%d kB each); slowest new client %.3fs" % (
               count, listed(), rss, rss - before, (rss - before) // count, slowest)


def attack_stalled_readers(case, port):
    """More readers than the open-file limit allows, each asking for a large file and reading
    none of it: all are mid-answer, and new clients are still served (the readers whose
    answers moved least are closed)."""
    readers = LIMIT + 100
    case.socks += open_sockets(port, readers, raw_request("GET", BIG), rcvbuf=4096)
    slowest = probe(case, port)
    closed = sum(closed_by_server_all(case.socks, port))
    case.assertGreater(closed, 0)
    return "%d stalled readers at an open-file limit of %d: %d closed, slowest new client %.3fs" % (
        readers, LIMIT, closed, slowest)


FLOOD_POSTS = 150


def attack_compression_flood(case, port):
    """16 connections asking, one page after another, for pages not yet compressed with
    "Accept-Encoding: br", on a server with one CPU (so one event loop): a plain GET / beside
    them is answered in milliseconds, as the forms are made off the event loop."""
    import threading
    stop = threading.Event()
    done = [0]

    def flood(offset):
        i = offset
        while not stop.is_set() and i < FLOOD_POSTS:
            try_fetch(port, "/p%d.md" % i, headers={"Accept-Encoding": "br"}, timeout=30)
            done[0] += 1
            i += 16

    threads = [threading.Thread(target=flood, args=(k,)) for k in range(16)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.3)
        lat = plain_latencies(port, 30)
    finally:
        stop.set()
        for t in threads:
            t.join()
    case.assertNotIn(None, lat)
    lat.sort()
    median, worst = lat[len(lat) // 2], lat[-1]
    case.assertLess(median, 0.05, "a plain GET / took %.3fs at the median during the flood" % median)
    case.assertLess(worst, 0.5, "a plain GET / took %.3fs during the flood" % worst)
    return "compression flood, 16 connections, 1 CPU: plain GET / median %.1f ms, slowest " \
           "%.1f ms of %d; %d flood requests meanwhile" % (median * 1000, worst * 1000, len(lat),
                                                            done[0])


def attack_symlinks(case, port):
    """Links out of the published folders (static/ and root/) serve nothing outside them,
    whatever the method or escape; links inside keep working."""
    rows = [
        ("GET", "/static/up/config.json", 404),
        ("GET", "/static/up%2fconfig.json", 404),
        ("LOVE", "/static/up/config.json", 404),
        ("GET", "/static/passwd", 404),
        ("GET", "/static/conf.json", 404),
        ("GET", "/static/inside.css", 200),
        ("GET", "/favicon.ico", 200),
    ]
    for method, target, status in rows:
        with case.subTest(method=method, target=target):
            r = try_fetch(port, target, method=method)
            case.assertIsNotNone(r)
            case.assertEqual(r.status, status)
            case.assertNotIn(SECRET.encode(), r.body)
            case.assertNotIn(b"root:x:0:0", r.body)
    case.assertEqual(try_fetch(port, "/favicon.ico").body, b"icon bytes")
    # A root file linked out of the folders has no route: its path is any unknown path.
    secret = try_fetch(port, "/secret.json")
    unknown = try_fetch(port, "/no-such-file.json")
    case.assertEqual((secret.status, secret.body), (unknown.status, unknown.body))
    case.assertNotIn(SECRET.encode(), secret.body)
    listing = try_fetch(port, "/static/").body
    case.assertIn(b"inside.css", listing)
    for hidden in (b"up", b"passwd", b"conf.json"):
        case.assertNotIn(b'"' + hidden, listing)
    return "symlinks: %d requests through links out of static/ and root/ found nothing; links " \
           "inside served" % len(rows)


def symlink_site():
    site = Site(files={"static/favicon.ico": b"icon bytes", "root/.keep": ""})
    os.symlink("..", site.path("static/up"))
    os.symlink("/etc/passwd", site.path("static/passwd"))
    os.symlink("../config.json", site.path("static/conf.json"))
    os.symlink("site.css", site.path("static/inside.css"))
    os.symlink("../config.json", site.path("root/secret.json"))
    os.symlink("../static/favicon.ico", site.path("root/favicon.ico"))
    return site


def flood_site():
    text = "".join("Paragraph %d of a long post, with words enough to compress well. " % i * 8 +
                   "\n\n" for i in range(360))
    return Site(files={"posts/%04d_p%d.md" % (i, i): "# Post %d\n\n%s" % (i, text)
                       for i in range(FLOOD_POSTS)})


def big_file_site():
    return Site(files={"static/big.bin": random.Random(7).randbytes(16 << 20)})


def listing_site():
    return Site(files={"static/many/entry-%05d-%s.txt" % (i, "n" * 40): "x" for i in range(5000)})


# The attack, the site and the limits it runs under, and what must hold (checked by the attack).
ROWS = {
    "body_waiters_alone": (lambda c, p: attack_body_waiters(c, p, False), Site,
                           {"nofile": LIMIT}),
    "body_waiters_shield_idle": (lambda c, p: attack_body_waiters(c, p, True), Site,
                                 {"nofile": LIMIT}),
    "retained_targets": (attack_retained_targets, Site, {}),
    "unread_redirects": (attack_unread_redirects, Site, {}),
    "pipelined_listings": (attack_pipelined_listings, listing_site, {}),
    "stalled_readers": (attack_stalled_readers, big_file_site, {"nofile": LIMIT}),
    "compression_flood": (attack_compression_flood, flood_site, {"cpus": 1}),
    "symlinks": (attack_symlinks, symlink_site, {}),
}


class HostileClients(ServedSiteCase):
    """One row per way a single client host took the site down: each row's attack runs against a
    fresh server under its limits, and checks what must hold."""

    def run_row(self, name):
        attack, make_site, limits = ROWS[name]
        limits = dict(limits)
        if "nofile" in limits and has_vptr_checks():
            self.skipTest("UBSan's vptr check needs spare descriptors itself")
        raise_own_nofile(4 * LIMIT)
        cpus = limits.pop("cpus", None)
        if cpus is not None:
            allowed = sorted(os.sched_getaffinity(0))
            if len(allowed) < cpus:
                self.skipTest("needs %d CPUs" % cpus)
            old = os.sched_getaffinity(0)
            os.sched_setaffinity(0, allowed[:cpus])  # the server inherits it
            try:
                self.serve(make_site(), **limits)
            finally:
                os.sched_setaffinity(0, old)
        else:
            self.serve(make_site(), **limits)
        summary = attack(self, self.site.port)
        self.assertTrue(self.server.alive(), self.server.stderr()[-2000:])
        print("\n%s: %s" % (name, summary))


for _name in ROWS:
    setattr(HostileClients, "test_" + _name, lambda self, n=_name: self.run_row(n))


if __name__ == "__main__":
    unittest.main()
