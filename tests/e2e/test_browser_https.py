"""The example site over porch's own HTTPS in headless Chromium: the browser trusts the test
certificate's key (and nothing else is skipped), loads the pages by the site's name, runs their
script without a console message, the page and its parts come over HTTP/2, and a plain-HTTP
address is redirected to HTTPS."""

import base64
import hashlib
import os
import subprocess
import unittest

from porch_e2e import EXAMPLE, Server, Site
from test_browser import CHROMIUM, Browser, DevTools, Dom
from tls_support import OPENSSL, TestCA, serve_https

DOMAIN = "porch.example"  # the example site's ServerDomain


def spki_hash(chain):
    """The base64 SHA-256 of the leaf's public key, as Chromium's SPKI list takes it."""
    pub = subprocess.run([OPENSSL, "x509", "-pubkey", "-noout"], input=chain, check=True,
                         capture_output=True).stdout
    der = subprocess.run([OPENSSL, "pkey", "-pubin", "-outform", "DER"], input=pub, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class TrustingBrowser(Browser):
    """Chromium that resolves the site's name to loopback and trusts one certificate key."""

    def __init__(self, spki):
        super().__init__()
        self.flags = ["--host-resolver-rules=MAP %s 127.0.0.1" % DOMAIN,
                      "--ignore-certificate-errors-spki-list=" + spki]

    def run(self, url, *extra):
        return super().run(url, *(self.flags + list(extra)))


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/install-deps adds it)")
@unittest.skipIf(OPENSSL is None, "openssl is needed for the certificate")
class ExampleSiteOverHTTPS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.site = Site.copy_of(EXAMPLE)
        cls.chain, _, cls.tls_port = serve_https(cls.site, cls.ca, [DOMAIN], HSTSMaxAge=300)
        cls.server = Server(cls.site).start()
        cls.server.wait_ready(cls.tls_port)
        cls.base = "https://%s:%d" % (DOMAIN, cls.tls_port)
        cls.browser = TrustingBrowser(spki_hash(cls.chain))
        posts = sorted(os.listdir(os.path.join(EXAMPLE, "posts")))
        cls.newest = "/" + posts[-1].split("_", 1)[1]

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()
        cls.site.remove()
        cls.ca.remove()

    def load(self, url):
        code, dump, console = self.browser.run(url, "--dump-dom")
        self.assertEqual(code, 0)
        self.assertEqual(console, [], "console messages on " + url)
        dom = Dom(dump)
        # The page's script ran: it asked /api/lastfm over HTTPS and hid the empty line.
        self.assertEqual(dom.ids.get("now-playing"), "", url)
        self.assertRegex(dump, r'<p class="now-playing" hidden(="")?>', url)
        return dom

    def test_pages_over_https(self):
        for path, title in [("/", "porch.example · notes from the porch"),
                            ("/posts/0", "Posts · porch.example")]:
            with self.subTest(path=path):
                self.assertEqual(self.load(self.base + path).title, title)
        dom = self.load(self.base + self.newest)
        self.assertTrue(dom.title.endswith(" · porch.example"), dom.title)

    def test_pages_and_their_parts_come_over_http2(self):
        tools = DevTools(self.browser.flags)
        try:
            for path in ["/", "/posts/0", self.newest]:
                with self.subTest(path=path):
                    self.assertEqual(tools.open(self.base + path, 1280, 900), [])
                    protocols = tools.evaluate(
                        "performance.getEntriesByType('navigation').concat("
                        "performance.getEntriesByType('resource'))"
                        ".map(e => [e.name, e.nextHopProtocol])")
                    self.assertGreater(len(protocols), 1)  # the page and its parts
                    for name, protocol in protocols:
                        self.assertEqual(protocol, "h2", name)
        finally:
            tools.close()

    def test_plain_address_is_redirected(self):
        # A profile of its own: one that has seen the site over HTTPS keeps its
        # Strict-Transport-Security and would go to HTTPS (on the plain port) by itself.
        fresh = TrustingBrowser(self.browser.flags[1].split("=", 1)[1])
        try:
            code, dump, console = fresh.run("http://%s:%d/posts/0" % (DOMAIN, self.site.port),
                                            "--dump-dom")
        finally:
            fresh.close()
        self.assertEqual((code, console), (0, []))
        self.assertEqual(Dom(dump).title, "Posts · porch.example")
        self.assertEqual(Dom(dump).ids.get("now-playing"), "")

    def test_only_the_trusted_key_is_accepted(self):
        # A browser that trusts another key gets no page: the loads above were real TLS with
        # the site's certificate, not errors waved through.
        other = TrustingBrowser(spki_hash(self.ca.leaf([DOMAIN])[0]))
        try:
            _, dump, _ = other.run(self.base + "/", "--dump-dom")
        finally:
            other.close()
        self.assertNotIn("notes from the porch", dump)


if __name__ == "__main__":
    unittest.main()
