"""porch behind Caddy, as the README's "Running it for real" sets it up: Caddy terminates TLS with
a throwaway certificate and proxies to porch on loopback. The client trusts that certificate and
nothing else; every answer must come through exactly as porch gives it."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from porch_e2e import (DEAD_PROXY, EXAMPLE, Conn, Server, Site, fetch, free_port, raw_request,
                       wait_compressed)

CADDY = shutil.which("caddy")
OPENSSL = shutil.which("openssl")

CADDYFILE = """{
\tadmin off
\tauto_https off
\tservers {
\t\tprotocols h1 h2
\t}
}

https://localhost:%(port)d {
\tbind 127.0.0.1
\ttls %(cert)s %(key)s
\treverse_proxy 127.0.0.1:%(upstream)d {
\t\ttransport http {
\t\t\tcompression off
\t\t}
\t}
}
"""


def tls_fetch(port, context, method="GET", target="/", headers=None):
    """One request over TLS to 127.0.0.1:port, the certificate checked for "localhost"."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    c = Conn.__new__(Conn)
    c.sock = context.wrap_socket(raw, server_hostname="localhost")
    c.buf = b""
    c.closed = False
    try:
        c.send(raw_request(method, target, {**(headers or {}), "Connection": "close"},
                           host="localhost:%d" % port))
        return c.read_response(head=(method == "HEAD"))
    finally:
        c.close()


@unittest.skipIf(CADDY is None, "caddy is not installed (scripts/install-deps test adds it): "
                 "the HTTPS proxy test did not run")
@unittest.skipIf(OPENSSL is None, "openssl is not installed: no throwaway certificate")
class BehindCaddy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="porch-caddy-")
        cls.site = Site.copy_of(EXAMPLE)
        cls.server = Server(cls.site).start()
        cls.caddy = None
        try:
            cls.server.wait_ready(cls.site.port)
            cert, key = os.path.join(cls.tmp, "cert.pem"), os.path.join(cls.tmp, "key.pem")
            subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                            "-keyout", key, "-out", cert],
                           check=True, capture_output=True, timeout=60)
            cls.context = ssl.create_default_context(cafile=cert)
            cls.port = free_port()
            caddyfile = os.path.join(cls.tmp, "Caddyfile")
            with open(caddyfile, "w") as f:
                f.write(CADDYFILE % {"port": cls.port, "cert": cert, "key": key,
                                     "upstream": cls.site.port})
            # Caddy keeps its state under HOME and XDG folders: all of them in the throwaway one.
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.tmp,
                   "XDG_DATA_HOME": cls.tmp, "XDG_CONFIG_HOME": cls.tmp,
                   "https_proxy": DEAD_PROXY, "HTTPS_PROXY": DEAD_PROXY, "ALL_PROXY": DEAD_PROXY}
            cls.caddy_log = open(os.path.join(cls.tmp, "caddy.log"), "wb")
            cls.caddy = subprocess.Popen([CADDY, "run", "--config", caddyfile, "--adapter",
                                          "caddyfile"], cwd=cls.tmp, env=env,
                                         stdin=subprocess.DEVNULL, stdout=cls.caddy_log,
                                         stderr=subprocess.STDOUT)
            cls.wait_for_tls()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def wait_for_tls(cls, timeout=30):
        """Waits until Caddy completes a TLS handshake on its port, or fails if it ended."""
        deadline = time.monotonic() + timeout
        while True:
            if cls.caddy.poll() is not None:
                raise AssertionError("caddy exited with %s:\n%s" % (cls.caddy.returncode,
                                                                     cls.read_caddy_log()))
            try:
                with socket.create_connection(("127.0.0.1", cls.port), timeout=2) as raw:
                    with cls.context.wrap_socket(raw, server_hostname="localhost"):
                        return
            except (OSError, ssl.SSLError):
                if time.monotonic() > deadline:
                    raise AssertionError("caddy did not serve TLS on %d:\n%s" %
                                         (cls.port, cls.read_caddy_log()))
                time.sleep(0.05)

    @classmethod
    def read_caddy_log(cls):
        with open(os.path.join(cls.tmp, "caddy.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    @classmethod
    def tearDownClass(cls):
        if cls.caddy and cls.caddy.poll() is None:
            cls.caddy.kill()
            cls.caddy.wait()
        if getattr(cls, "caddy_log", None):
            cls.caddy_log.close()
        cls.server.stop()
        cls.site.remove()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_answers_come_through_unchanged(self):
        # The proxy neither asks porch for a coding the client did not ask for nor decodes one:
        # the client's Accept-Encoding picks porch's stored form, which comes through as it is.
        br = {"Accept-Encoding": "br, gzip"}
        cases = [
            ("main page", "GET", "/", None),
            ("main page, brotli", "GET", "/", br),
            ("a post", "GET", "/hello-porch.md", None),
            ("a post, brotli", "GET", "/hello-porch.md", br),
            ("the post index", "GET", "/posts/0", None),
            ("an asset", "GET", "/static/css/site.css", None),
            ("a redirect to the assets folder", "GET", "/static", None),
            ("a redirect to the clean path", "GET", "//posts/0", None),
            ("a method of porch's own", "LOVE", "/", None),
        ]
        # The stored forms are made before they are compared.
        wait_compressed(self.site.port, ["/", "/hello-porch.md"], ("br",))
        for name, method, target, headers in cases:
            with self.subTest(name):
                direct = fetch(self.site.port, method, target, headers)
                proxied = tls_fetch(self.port, self.context, method, target, headers)
                self.assertEqual(proxied.status, direct.status)
                self.assertEqual(proxied.body, direct.body)
                for h in ("Content-Type", "Location", "Last-Modified", "Content-Length",
                          "Content-Encoding", "ETag", "Vary"):
                    self.assertEqual(proxied.header(h), direct.header(h), h)
                if headers:
                    self.assertEqual(proxied.header("Content-Encoding"), "br")
        self.assertEqual(tls_fetch(self.port, self.context, "GET", "/static").header("Location"),
                         "/static/")

    def test_the_certificate_is_trusted_only_by_this_test(self):
        # With the system's trust store alone, the throwaway certificate is refused.
        with self.assertRaises(ssl.SSLCertVerificationError):
            tls_fetch(self.port, ssl.create_default_context())


if __name__ == "__main__":
    unittest.main()
