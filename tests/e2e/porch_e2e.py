"""Black-box helpers for porch's end-to-end tests: a site builder, a server runner and a raw
HTTP client. Standard library only.

The binary comes from PORCH_BIN (set by CTest); the example site from PORCH_EXAMPLE. Every server
is started with no arguments in its own temporary site folder, on a free loopback port, with the
proxy variables pointing at a closed loopback port so that the Last.fm request fails at once and
nothing leaves the machine.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Absolute, since the server runs with a temporary site folder as its working directory.
PORCH_BIN = os.path.abspath(os.environ.get("PORCH_BIN", os.path.join(ROOT, "build", "porch")))
PORCH_MD = os.path.abspath(os.environ.get("PORCH_MD",
                                          os.path.join(os.path.dirname(PORCH_BIN), "porch-md")))
EXAMPLE = os.path.abspath(os.environ.get("PORCH_EXAMPLE", os.path.join(ROOT, "example")))
ARTIFACTS = os.path.abspath(os.environ.get("PORCH_ARTIFACTS",
                                           os.path.join(os.path.dirname(PORCH_BIN), "e2e")))

# A closed port on loopback: connecting to it is refused at once.
DEAD_PROXY = "http://127.0.0.1:9"

# The API key of every test site; it must never show up in any output or answer.
SECRET = "e2e-SECRET-lastfm-key-3f9a1c"

DOMAIN = "e2e.example"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
# Compact durations: 0s, 850ns, 1.5µs, 1.2ms, 1.5s, 1m1s, 1h0m0s.
DURATION = r"(?:0s|\d+ns|\d+(?:\.\d+)?\u00b5s|\d+(?:\.\d+)?ms|(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?s)"

MAIN_TPL = "<html><title>main</title><p>main v={{.version}} r={{.renderingTimestamp}}</p></html>\n"
POST_TPL = ("<html><p>post v={{.version}} r={{.renderingTimestamp}} m={{.modTimestamp}}</p>"
            "<div class=\"post\">{{.data}}</div></html>\n")
POSTS_TPL = ("<html><p>posts v={{.version}} r={{.renderingTimestamp}}</p>\n"
             "{{range .posts}}<li><a href=\"{{.Link}}\">{{.Timestamp}}</a>{{.Preview}}</li>\n{{end}}"
             "<nav>{{.pagi}}</nav></html>\n")


_reserved = []


def free_port():
    """A TCP port on loopback, kept bound (not listening) with SO_REUSEADDR for the rest of the
    test process: the kernel gives it to no other socket that binds port 0 or connects (a test
    running beside this one), while porch and the other servers the tests start, which all set
    SO_REUSEADDR, can still listen on it. A test that binds it itself sets SO_REUSEADDR too."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]


def base_config(port):
    return {
        "PostsDir": "posts",
        "PostsMaxCountOnPage": 2,
        "AssetsDir": "/static/",
        "TemplatesDir": "templates",
        "TemplatesExt": ".gohtml",
        "LocalIP": "127.0.0.1",
        "LocalPort": ":%d" % port,
        "ServerIP": "",
        "ServerPort": ":%d" % free_port(),
        "ServerDomain": DOMAIN,
        "Port": "",
        "LastFMUsername": "e2e-user",
        "LastFMToken": SECRET,
        "LastFMUpdateInterval": 3600,
    }


class Site:
    """A temporary site folder. `files` maps relative paths to text or bytes; `config` is a dict
    (written as JSON), raw text/bytes (written as is) or None (no config.json at all)."""

    def __init__(self, files=None, config="default", port=None):
        self.dir = tempfile.mkdtemp(prefix="porch-e2e-")
        self.port = port or free_port()
        if config == "default":
            config = base_config(self.port)
        self.config = config
        defaults = {
            "templates/main.gohtml": MAIN_TPL,
            "templates/post.gohtml": POST_TPL,
            "templates/posts.gohtml": POSTS_TPL,
            "static/site.css": "body { color: #333; }\n",
            "posts/.keep": "",
        }
        defaults.update(files or {})
        for rel, content in defaults.items():
            if content is None:
                continue
            self.write(rel, content)
        if isinstance(config, dict):
            self.write("config.json", json.dumps(config, indent=2))
        elif config is not None:
            self.write("config.json", config)

    @classmethod
    def copy_of(cls, src, keep_config=False):
        """A copy of an existing site folder, listening on a free loopback port (or, with
        keep_config, on whatever its own config.json says)."""
        site = cls.__new__(cls)
        site.dir = tempfile.mkdtemp(prefix="porch-e2e-")
        shutil.copytree(src, site.dir, dirs_exist_ok=True)
        with open(os.path.join(site.dir, "config.json"), encoding="utf-8") as f:
            site.config = json.load(f)
        if keep_config:
            site.port = int(site.config["LocalPort"].lstrip(":"))
            return site
        site.port = free_port()
        site.config.update({"LocalIP": "127.0.0.1", "LocalPort": ":%d" % site.port,
                            "ServerIP": ""})
        site.write("config.json", json.dumps(site.config, indent=2))
        return site

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def write(self, rel, content):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(p, mode, **({} if mode == "wb" else {"encoding": "utf-8"})) as f:
            f.write(content)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def porch_env(proxy=DEAD_PROXY):
    env = dict(os.environ)
    for k in ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy"):
        env.pop(k, None)
    env.update({"https_proxy": proxy, "HTTPS_PROXY": proxy, "ALL_PROXY": proxy, "TZ": "UTC"})
    return env


class Server:
    """Runs build/porch in a site folder; stdout and stderr go to files that tests read."""

    def __init__(self, site):
        self.site = site
        self.out_path = site.path("stdout.txt~")
        self.err_path = site.path("stderr.txt~")
        self.proc = None

    def start(self, proxy=DEAD_PROXY):
        """Starts the binary; `proxy` must be a loopback address (the default is closed)."""
        assert proxy.startswith("http://127.0.0.1:")
        return self.spawn(porch_env(proxy))

    def spawn(self, env, preexec_fn=None):
        """Starts the binary in the site folder with `env`, its output going to the files."""
        out = open(self.out_path, "wb")
        err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([PORCH_BIN], cwd=self.site.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     preexec_fn=preexec_fn)
        out.close()
        err.close()
        return self

    def run_to_exit(self, timeout=30):
        """Starts the binary and waits for it to end (start-up failures)."""
        self.start()
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("porch kept running; stderr:\n" + self.stderr())

    def wait_ready(self, port, host="127.0.0.1", timeout=30):
        """Waits until the server accepts connections on host:port, or fails if it ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("porch exited with %s; stderr:\n%s" %
                                     (self.proc.returncode, self.stderr()))
            try:
                with socket.create_connection((host, port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("porch did not listen on %s:%d; stderr:\n%s" %
                             (host, port, self.stderr()))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        """The log lines written so far, each whole: a line the server is writing at this very
        moment is left out until its newline is there."""
        text = self.stderr()
        return text[:text.rfind("\n") + 1].splitlines()

    def wait_log(self, regex, timeout=10):
        """Waits for a log line matching regex (searched in the whole line); returns it."""
        return self.wait_logs([regex], timeout)[0]

    def wait_logs(self, regexes, timeout=10):
        """Waits until every regex matches a log line (searched in the whole line, each regex
        on a line of its own); returns the lines in the order of the regexes."""
        pats = [re.compile(r) for r in regexes]
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines()
            used, missing = [], []
            for pat in pats:
                i = next((i for i, l in enumerate(lines) if i not in used and pat.search(l)),
                         None)
                if i is None:
                    missing.append(pat.pattern)
                used.append(i)
            if not missing:
                return [lines[i] for i in used]
            if time.monotonic() > deadline:
                raise AssertionError("no log line matches %r; stderr:\n%s" %
                                     (missing, self.stderr()))
            time.sleep(0.02)

    def event_loops(self):
        """How many event loops the server runs: one per CPU it may run on."""
        return len(os.sched_getaffinity(self.proc.pid))

    def sync_log(self, port):
        """Makes every line the server has gathered so far reach the log. Each event loop
        writes its request lines in order but at a moment of its own, so a line of one loop
        says nothing of the others: this sends one logged request to each loop (connections
        are handed to the loops in turn) and waits for all of their lines. Only for checks
        that something was NOT logged; a test that expects a line waits for that line."""
        tags = ["/sync-%d-%d" % (time.monotonic_ns(), i) for i in range(self.event_loops())]
        for tag in tags:
            r = fetch(port, target=tag)
            if r is None or r.status != 200:
                raise AssertionError("sync request %s: %r" % (tag, r))
        self.wait_logs([self.request_line("GET", tag) for tag in tags])

    def request_line(self, method, path):
        """The regex of the request log line for method and (logged) path."""
        return ("^" + re.escape(DOMAIN + " | ") + STAMP + " " + re.escape(method) + " " +
                re.escape(path) + " " + DURATION + "$")


class Response:
    def __init__(self, status, reason, headers, body, version):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value)
        self.body = body
        self.version = version

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "<%d %r %r>" % (self.status, self.headers, self.body[:200])


class Conn:
    """One raw TCP connection that sends bytes and parses HTTP/1.x answers."""

    def __init__(self, port, host="127.0.0.1", timeout=10):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.buf = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def read_response(self, head=False):
        """Reads one answer; returns None when the peer closed before sending one."""
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                if self.buf:
                    raise AssertionError("truncated answer head: %r" % self.buf[:300])
                return None
        head_bytes, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head_bytes.decode("latin-1").split("\r\n")
        version, status, *reason = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.append((k, v.strip()))
        resp = Response(int(status), reason[0] if reason else "", headers, b"", version)
        length = resp.header("Content-Length")
        if head or resp.status in (204, 304) or 100 <= resp.status < 200:
            return resp
        if resp.header("Transfer-Encoding"):
            resp.body = self._read_chunked()
        elif length is not None:
            n = int(length)
            while len(self.buf) < n:
                if not self._fill():
                    raise AssertionError("body shorter than Content-Length")
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        else:
            while self._fill():
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def _read_chunked(self):
        body = b""
        while True:
            while b"\r\n" not in self.buf:
                if not self._fill():
                    raise AssertionError("truncated chunked body")
            size_line, self.buf = self.buf.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(self.buf) < size + 2:
                if not self._fill():
                    raise AssertionError("truncated chunk")
            body += self.buf[:size]
            self.buf = self.buf[size + 2:]
            if size == 0:
                return body

    def wait_closed(self):
        """True when the peer closes without sending anything more."""
        try:
            while self._fill():
                pass
        except (ConnectionResetError, socket.timeout):
            return not self.buf
        return True

    def close(self):
        self.sock.close()


def raw_request(method, target, headers=None, version="HTTP/1.1", host="localhost"):
    lines = ["%s %s %s" % (method, target, version)]
    if host is not None:
        lines.append("Host: " + host)
    for k, v in (headers or {}).items():
        lines.append("%s: %s" % (k, v))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")


def fetch(port, method="GET", target="/", headers=None, host="127.0.0.1"):
    """One request on a fresh connection; `target` may be str or bytes."""
    c = Conn(port, host=host)
    try:
        if isinstance(target, bytes):
            c.send(method.encode() + b" " + target + b" HTTP/1.1\r\nHost: localhost\r\n" +
                   b"".join(("%s: %s\r\n" % kv).encode() for kv in (headers or {}).items()) +
                   b"Connection: close\r\n\r\n")
        else:
            h = {"Connection": "close"}
            h.update(headers or {})
            c.send(raw_request(method, target, h))
        return c.read_response(head=(method == "HEAD"))
    finally:
        c.close()


def wait_compressed(port, paths, codings=("br", "gzip"), timeout=10):
    """The first request for a compressed form of a page gets the forms that exist while the
    server's workers make it; this asks for each path in each coding until the form comes (or
    the deadline passes: the caller's own checks then tell what is wrong)."""
    deadline = time.monotonic() + timeout
    for path in paths:
        for coding in codings:
            while fetch(port, "GET", path, {"Accept-Encoding": coding}).header(
                    "Content-Encoding") != coding and time.monotonic() < deadline:
                time.sleep(0.01)


class ServerCase(unittest.TestCase):
    """A test class that shares one running server among its tests: set `files` (and
    optionally `config_changes`) on the class."""

    files = {}
    config_changes = {}

    @classmethod
    def setUpClass(cls):
        cls.site = Site(files=cls.files)
        if cls.config_changes:
            cfg = dict(cls.site.config)
            cfg.update(cls.config_changes)
            cls.site.config = cfg
            cls.site.write("config.json", json.dumps(cfg))
        cls.server = Server(cls.site).start()
        cls.server.wait_ready(cls.site.port)
        cls.port = cls.site.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        err = cls.server.stderr()
        cls.site.remove()
        # Sanitizer builds run these tests too: any report fails the class.
        for mark in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                     "WARNING: ThreadSanitizer"):
            if mark in err:
                raise AssertionError("sanitizer report in the server's log:\n" + err[-4000:])

    def get(self, target="/", method="GET", headers=None):
        return fetch(self.port, method, target, headers)

    def sync_log(self):
        """Every line the server has gathered so far is written (see Server.sync_log)."""
        self.server.sync_log(self.port)
