"""porch with ACMEEmail against pebble: a certificate by HTTP-01 and by TLS-ALPN-01, pages over
HTTPS with the bytes of plain HTTP, the plain port's redirects, a restart on the stored
certificate, renewal under load with no failed request, and the faults (refused nonces, the CA
down during an order, challenges that fail, stored files cut short or unreadable): porch keeps
serving, logs why, and recovers."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from pebble_rig import Pebble, wait_for  # noqa: E402
from porch_e2e import DOMAIN, Server, Site, fetch, free_port, porch_env  # noqa: E402

WWW = "www." + DOMAIN
NAMES = "%s, %s" % (DOMAIN, WWW)
# Templates without the start-up version or the rendering time: two servers of one folder
# answer the same bytes.
FILES = {
    "templates/main.gohtml": "<html><title>main</title><p>main</p></html>\n",
    "templates/post.gohtml": "<html><p>post</p><div>{{.data}}</div></html>\n",
    "templates/posts.gohtml": ("<html>{{range .posts}}<li><a href=\"{{.Link}}\">{{.Timestamp}}</a>"
                               "</li>\n{{end}}<nav>{{.pagi}}</nav></html>\n"),
    "posts/30_one.md": "# One\n\nThe first post.\n",
    "static/site.css": "body { color: #333; }\n" * 50,
}
CURL = shutil.which("curl")
OPENSSL = shutil.which("openssl")


def closed_port():
    return free_port()


class AcmeSite:
    """A site with TLSPort and ACMEEmail against `pebble`; the plain and TLS ports are those
    pebble checks, unless a test points pebble elsewhere."""

    def __init__(self, plain_port, tls_port, pebble=None, site=None):
        self.site = site or Site(files=FILES, port=plain_port)
        self.tls_port = tls_port
        self.pebble = pebble
        self.server = None
        if pebble is not None:
            self.configure(pebble)

    def configure(self, pebble):
        self.pebble = pebble
        cfg = dict(self.site.config)
        cfg.update({"TLSPort": ":%d" % self.tls_port, "TLSNames": [WWW],
                    "ACMEEmail": "owner@e2e.example", "ACMEDirectory": pebble.directory,
                    "ACMECAFile": pebble.ca_file, "LastFMUsername": ""})
        self.site.config = cfg
        self.site.write("config.json", json.dumps(cfg))

    def certs(self, name=""):
        return os.path.join(self.site.dir, "certs", name)

    def start(self):
        env = porch_env()
        env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1"  # pebble is on loopback; Last.fm is not
        self.server = Server(self.site).spawn(env)
        self.server.wait_ready(self.site.port)
        return self

    def stop(self):
        if self.server:
            self.server.stop()

    def wait_log(self, regex, timeout):
        return self.server.wait_log(regex, timeout)

    def count(self, regex):
        return len([l for l in self.server.log_lines() if re.search(regex, l)])

    def remove(self):
        self.stop()
        self.site.remove()


def context(root_pem):
    ctx = ssl.create_default_context(cadata=root_pem)
    return ctx


def https_get(port, ctx, name, target="/", timeout=10):
    """One GET over a new TLS connection: (status, body, DER of the peer's certificate)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with ctx.wrap_socket(raw, server_hostname=name) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" %
                   (target, name)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        cert = s.getpeercert(binary_form=True)
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, body, cert


def serial_of(der):
    pem = ssl.DER_cert_to_PEM_cert(der)
    out = subprocess.run([OPENSSL, "x509", "-noout", "-serial"], input=pem.encode(),
                         capture_output=True, check=True)
    return out.stdout.decode().strip()


class AcmeCase(unittest.TestCase):
    def setUp(self):
        self.plain_port = free_port()
        self.tls_port = free_port()
        self.things = []

    def tearDown(self):
        for t in reversed(self.things):
            t.remove() if isinstance(t, AcmeSite) else t.close()

    def pebble(self, http_port=None, tls_port=None, **kw):
        p = Pebble(http_port or self.plain_port, tls_port or self.tls_port, **kw)
        self.things.append(p)
        return p

    def porch(self, pebble, site=None):
        s = AcmeSite(self.plain_port, self.tls_port, pebble, site=site)
        self.things.append(s)
        return s

    def wait_https(self, port, ctx, name, timeout):
        def ok():
            try:
                return https_get(port, ctx, name, timeout=3)
            except (OSError, ssl.SSLError):
                return None
        return wait_for("an HTTPS answer on %d" % port, ok, timeout)


@unittest.skipIf(CURL is None or OPENSSL is None, "curl and openssl are needed")
class Obtains(AcmeCase):
    def check_serves(self, porch, pebble):
        root = pebble.root_pem()
        ctx = context(root)
        status, body, _ = self.wait_https(self.tls_port, ctx, DOMAIN, 10)
        self.assertEqual(status, 200)
        self.assertEqual(body, b"<html><title>main</title><p>main</p></html>\n")
        # curl, trusting pebble's root alone, gets every name's pages; the bytes are those a
        # plain server of the same folder sends.
        root_file = os.path.join(porch.site.dir, "pebble-root.pem~")
        with open(root_file, "w") as f:
            f.write(root)
        for name in (DOMAIN, WWW):
            out = subprocess.run(
                [CURL, "-sS", "--noproxy", "*", "--cacert", root_file, "--resolve",
                 "%s:%d:127.0.0.1" % (name, self.tls_port),
                 "https://%s:%d/static/site.css" % (name, self.tls_port)],
                capture_output=True, check=True, timeout=30)
            self.assertEqual(out.stdout, FILES["static/site.css"].encode(), name)
        # The plain port redirects to HTTPS.
        r = fetch(self.plain_port, target="/posts/0")
        self.assertEqual(r.status, 308)
        self.assertEqual(r.header("Location"), "https://%s:%d/posts/0" % (DOMAIN, self.tls_port))

    def test_by_http01(self):
        # pebble checks TLS-ALPN-01 where nobody listens: that order fails, and HTTP-01 on the
        # plain port follows at once in a new order.
        pebble = self.pebble(tls_port=closed_port()).start()
        porch = self.porch(pebble).start()
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 60)
        self.assertEqual(porch.count(r"acme: certificate for %s obtained by http-01" % NAMES), 1)
        self.assertEqual(porch.count(r"by tls-alpn-01 failed: tls-alpn-01 challenge for"), 1)
        self.assertEqual(porch.count(r"next try in"), 0)
        self.check_serves(porch, pebble)
        self.assertEqual(os.stat(porch.certs("certificate.key")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(porch.certs("account.key")).st_mode & 0o777, 0o600)

    def test_by_tls_alpn01_and_a_restart_reuses_it(self):
        pebble = self.pebble(http_port=closed_port()).start()
        porch = self.porch(pebble).start()
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 60)
        self.assertEqual(porch.count(r"obtained by tls-alpn-01"), 1)
        self.assertEqual(porch.count(r"failed"), 0)
        self.check_serves(porch, pebble)
        ctx = context(pebble.root_pem())
        first = serial_of(https_get(self.tls_port, ctx, DOMAIN)[2])
        orders = pebble.output().count("POST /order-plz")

        porch.stop()
        porch.start()
        # Served at once with the stored certificate; no order.
        status, _, der = self.wait_https(self.tls_port, ctx, WWW, 10)
        self.assertEqual(status, 200)
        self.assertEqual(serial_of(der), first)
        porch.wait_log(r"acme: certificate for %s valid until .*; renewal at " % NAMES, 10)
        self.assertEqual(porch.count(r"acme: using the stored certificate for %s" % NAMES), 1)
        self.assertEqual(porch.count(r"acme: ordering"), 0)
        self.assertEqual(pebble.output().count("POST /order-plz"), orders)


class Load:
    """HTTPS requests in a loop on a few threads, each on a new connection or kept-alive; counts
    answers, failures and the serials that handshakes saw."""

    def __init__(self, port, ctx, threads=4):
        self.port, self.ctx = port, ctx
        self.ok = 0
        self.kept_alive = 0  # answers on the one connection that stays open throughout
        self.failures = []
        self.serials = set()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(threads)]
        self.threads.append(threading.Thread(target=self.keep_alive, daemon=True))
        for t in self.threads:
            t.start()

    def keep_alive(self):
        try:
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            with self.ctx.wrap_socket(raw, server_hostname=DOMAIN) as s:
                buf = b""
                while not self.stop.is_set():
                    s.sendall(("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % DOMAIN).encode())
                    while b"\r\n\r\n" not in buf:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise OSError("the kept-alive connection was closed")
                        buf += chunk
                    head, _, buf = buf.partition(b"\r\n\r\n")
                    length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
                    while len(buf) < length:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise OSError("the kept-alive connection was closed")
                        buf += chunk
                    buf = buf[length:]
                    with self.lock:
                        if head.startswith(b"HTTP/1.1 200"):
                            self.kept_alive += 1
                        else:
                            self.failures.append(head.split(b"\r\n")[0])
                    time.sleep(0.01)
        except (OSError, ssl.SSLError) as e:
            with self.lock:
                self.failures.append("kept-alive: " + repr(e))

    def run(self):
        while not self.stop.is_set():
            try:
                status, body, der = https_get(self.port, self.ctx, DOMAIN)
                with self.lock:
                    if status == 200 and body.startswith(b"<html>"):
                        self.ok += 1
                        self.serials.add(der)
                    else:
                        self.failures.append(status)
            except (OSError, ssl.SSLError) as e:
                with self.lock:
                    self.failures.append(repr(e))

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class Renewal(AcmeCase):
    def test_renews_under_load_without_a_failed_request(self):
        # 45 s certificates: renewal due 30 s after each issue.
        pebble = self.pebble(validity=45).start()
        porch = self.porch(pebble).start()
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 60)
        ctx = context(pebble.root_pem())
        first = https_get(self.tls_port, ctx, DOMAIN)[2]
        load = Load(self.tls_port, ctx)
        try:
            wait_for("a renewal", lambda: porch.count(r"acme: new certificate for .* in use") >= 2,
                     60, describe=porch.server.stderr)
            # Go on a little under the new certificate.
            seen = wait_for("a handshake with the new certificate",
                            lambda: any(s != first for s in load.serials), 10)
        finally:
            load.finish()
        self.assertTrue(seen)
        self.assertEqual(load.failures, [])
        self.assertGreater(load.ok, 50)
        self.assertGreater(load.kept_alive, 50)
        self.assertIn("acme: renewing the certificate for %s" % NAMES, porch.server.stderr())
        self.assertNotEqual(https_get(self.tls_port, ctx, DOMAIN)[2], first)


@unittest.skipIf(OPENSSL is None, "openssl is needed")
class Faults(AcmeCase):
    def test_refused_nonces(self):
        pebble = self.pebble(env={"PEBBLE_WFE_NONCEREJECT": "30"}).start()
        porch = self.porch(pebble).start()
        # Six refusals in a row fail an order now and then: one back-off (a minute) is allowed.
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 150)
        self.assertEqual(https_get(self.tls_port, context(pebble.root_pem()), DOMAIN)[0], 200)

    def test_challenges_that_fail(self):
        # Both challenge types fail: porch backs off, serves the plain port, refuses handshakes
        # and says why; once the CA can reach porch, the next attempt succeeds.
        pebble = self.pebble(http_port=closed_port(), tls_port=closed_port()).start()
        porch = self.porch(pebble).start()
        porch.wait_log(r"acme: next try in 1m0s \(after 1 failed attempts\)", 60)
        self.assertEqual(porch.count(r"acme: order for %s by (tls-alpn-01|http-01) failed: "
                                     r"\S+ challenge for .*urn:ietf:params:acme:error:" % NAMES), 2)
        self.assertEqual(fetch(self.plain_port, target="/").status, 308)
        with self.assertRaises((OSError, ssl.SSLError)):
            https_get(self.tls_port, ssl._create_unverified_context(), DOMAIN, timeout=5)
        porch.wait_log(r"TLS handshake from .* refused: no certificate yet; no order has "
                       r"succeeded yet, next try in 1m0s: ", 10)
        pebble.stop()
        pebble.http_port, pebble.tls_port = self.plain_port, self.tls_port
        pebble.start()
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 120)
        self.assertEqual(https_get(self.tls_port, context(pebble.root_pem()), DOMAIN)[0], 200)

    def test_the_ca_stopped_during_an_order(self):
        # pebble checks challenges slowly; it is stopped as soon as the order is under way, then
        # started again (it forgets the account): the next attempt registers again and succeeds.
        pebble = self.pebble(env={"PEBBLE_VA_NOSLEEP": "0", "PEBBLE_VA_SLEEPTIME": "10"})
        pebble.start()
        porch = self.porch(pebble).start()
        porch.wait_log(r"acme: ordering a certificate for %s by tls-alpn-01 \(attempt 1\)" %
                       NAMES, 30)
        wait_for("the order at pebble", lambda: "POST /order-plz" in pebble.output(), 20,
                 describe=pebble.output)
        pebble.stop()
        porch.wait_log(r"acme: order for %s by tls-alpn-01 failed: .*127\.0\.0\.1:%d" %
                       (NAMES, pebble.port), 60)
        porch.wait_log(r"acme: next try in 1m0s \(after 1 failed attempts\)", 10)
        self.assertEqual(fetch(self.plain_port, target="/").status, 308)
        pebble.extra_env = {}
        pebble.start()
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 120)
        self.assertEqual(porch.count(r"acme: the CA does not know the account https://\S+; "
                                     r"registering the key again"), 1)
        self.assertEqual(https_get(self.tls_port, context(pebble.root_pem()), DOMAIN)[0], 200)

    def test_stored_files_cut_short_or_unreadable(self):
        pebble = self.pebble().start()
        porch = self.porch(pebble).start()
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 60)
        porch.stop()
        for damage, logged in (
                ("cut", r"acme: stored certificate not used: .*certificate\.pem: "),
                ("loop", r"acme: stored certificate not used: open .*certificate\.key: Too many "
                         r"levels of symbolic links")):
            with self.subTest(damage=damage):
                if damage == "cut":
                    with open(porch.certs("certificate.pem"), "r+b") as f:
                        f.truncate(400)
                else:
                    # A link to itself: open fails as for a file porch may not read (the tests
                    # may run as root, for whom permissions do not count).
                    os.remove(porch.certs("certificate.key"))
                    os.symlink("certificate.key", porch.certs("certificate.key"))
                porch.start()
                porch.wait_log(logged, 10)
                porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 60)
                ctx = context(pebble.root_pem())
                self.assertEqual(https_get(self.tls_port, ctx, DOMAIN)[0], 200)
                porch.stop()

    def test_https_on_the_old_certificate_while_the_ca_is_down(self):
        # A stored certificate two thirds through its life (from a CA of the test's own, with
        # a start date in the past): used at once, renewed at once, which fails while pebble
        # is down; HTTPS goes on with it, and the renewal succeeds once pebble is up.
        pebble = self.pebble()
        porch = self.porch(pebble)
        ca = OldCertificate(porch.certs(), [DOMAIN, WWW])
        self.things.append(ca)
        porch.start()
        porch.wait_log(r"acme: using the stored certificate for %s" % NAMES, 10)
        porch.wait_log(r"acme: next try in 1m0s", 30)
        ctx = ssl.create_default_context(cafile=ca.ca_pem)
        status, _, der = https_get(self.tls_port, ctx, WWW)
        self.assertEqual(status, 200)
        self.assertEqual(porch.count(r"acme: renewing the certificate for %s" % NAMES), 1)
        self.assertEqual(fetch(self.plain_port, target="/").status, 308)
        pebble.start()
        porch.wait_log(r"acme: new certificate for %s in use" % NAMES, 120)
        status, _, der2 = https_get(self.tls_port, context(pebble.root_pem()), WWW)
        self.assertEqual(status, 200)
        self.assertNotEqual(der2, der)


class OldCertificate:
    """A CA in a temporary folder and, in `certs`, a certificate of it for `names` that began
    nine days ago and ends in one: past the point where a third of its life remains."""

    def __init__(self, certs, names):
        self.dir = tempfile.mkdtemp(prefix="porch-oldcert-")
        os.makedirs(certs, exist_ok=True)
        d = self.dir

        def run(*args):
            subprocess.run(args, cwd=d, check=True, capture_output=True)

        run(OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "30", "-subj", "/CN=old test CA", "-keyout", "ca.key",
            "-out", "ca.pem")
        san = ",".join("DNS:" + n for n in names)
        run(OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=" + names[0], "-addext", "subjectAltName=" + san,
            "-keyout", os.path.join(certs, "certificate.key"), "-out", "leaf.csr")
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\n"
                    "serial=serial\npolicy=p\ndefault_md=sha256\ncopy_extensions=copy\n"
                    "unique_subject=no\n[p]\ncommonName=supplied\n")
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        now = time.time()
        fmt = "%Y%m%d%H%M%SZ"
        run(OPENSSL, "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
            "ca.key", "-in", "leaf.csr", "-out", "leaf.pem", "-notext",
            "-startdate", time.strftime(fmt, time.gmtime(now - 9 * 86400)),
            "-enddate", time.strftime(fmt, time.gmtime(now + 86400)))
        shutil.copy(os.path.join(d, "leaf.pem"), os.path.join(certs, "certificate.pem"))
        os.chmod(os.path.join(certs, "certificate.key"), 0o600)
        self.ca_pem = os.path.join(d, "ca.pem")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
