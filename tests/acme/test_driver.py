"""lib/acme's manager against pebble, through acme-driver (its own challenge server): a
certificate by either challenge, the fall-back to the other type in a new order, refused
nonces, a restart that reuses the stored certificate, renewal across a CA that forgot the
account, and a CA that is down at first."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from pebble_rig import Pebble, free_port, wait_for

DRIVER = os.environ.get("ACME_DRIVER", os.path.join(os.path.dirname(__file__), "..", "..",
                                                    "build", "acme-driver"))
NAMES = "e2e.example,www.e2e.example"


class Driver:
    def __init__(self, pebble, certs, http_port, tls_port, plain_port):
        self.out_path = os.path.join(certs + "-out.txt")
        self.err_path = os.path.join(certs + "-err.txt")
        env = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(k, None)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [DRIVER, "--directory", pebble.directory, "--ca-file", pebble.ca_file,
                 "--certs", certs, "--names", NAMES, "--plain-port", str(plain_port),
                 "--http-port", str(http_port), "--tls-port", str(tls_port)],
                stdout=out, stderr=err, env=env)

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def installs(self):
        return re.findall(r"^installed (\S+) (\S+)$", self.stdout(), re.M)

    def wait_installs(self, n, timeout):
        return wait_for("%d certificates installed" % n,
                        lambda: len(self.installs()) >= n and self.installs(), timeout,
                        self.proc, self.stderr)

    def wait_log(self, pattern, timeout):
        return wait_for("log line %r" % pattern, lambda: re.search(pattern, self.stderr()),
                        timeout, self.proc, self.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class DriverCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="porch-acme-driver-")
        self.certs = os.path.join(self.tmp, "certs")
        self.http_port = free_port()
        self.tls_port = free_port()
        self.drivers = []
        self.pebbles = []

    def tearDown(self):
        for d in self.drivers:
            d.stop()
        for p in self.pebbles:
            p.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def pebble(self, http_port=None, tls_port=None, **kw):
        p = Pebble(http_port or self.http_port, tls_port or self.tls_port, **kw)
        self.pebbles.append(p)
        return p

    def driver(self, pebble, plain_port):
        d = Driver(pebble, self.certs, self.http_port, self.tls_port, plain_port)
        self.drivers.append(d)
        return d


class Challenges(DriverCase):
    def test_each_challenge_type_gets_a_certificate(self):
        for plain_port, challenge in ((80, "http-01"), (8080, "tls-alpn-01")):
            with self.subTest(challenge=challenge):
                shutil.rmtree(self.certs, ignore_errors=True)
                p = self.pebble().start()
                d = self.driver(p, plain_port)
                installs = d.wait_installs(1, 60)
                self.assertEqual(installs[0][0], NAMES)
                d.wait_log(r"acme: certificate for %s obtained by %s" %
                           (re.escape(NAMES.replace(",", ", ")), challenge), 5)
                self.assertNotIn("failed", d.stderr())
                for name in ("certificate.pem", "certificate.key", "account.key"):
                    self.assertTrue(os.path.exists(os.path.join(self.certs, name)), name)
                self.assertEqual(os.stat(os.path.join(self.certs, "certificate.key")).st_mode &
                                 0o777, 0o600)
                d.stop()
                p.close()

    def test_a_failed_challenge_is_followed_by_the_other_type_at_once(self):
        # pebble checks TLS-ALPN-01 on a port nobody listens on: that order fails, and HTTP-01
        # in a new order succeeds without a back-off.
        p = self.pebble(tls_port=free_port()).start()
        d = self.driver(p, 8080)
        d.wait_installs(1, 60)
        err = d.stderr()
        self.assertRegex(err, r"acme: order for [^\n]* by tls-alpn-01 failed: tls-alpn-01 "
                              r"challenge for [^\n]*urn:ietf:params:acme:error:")
        self.assertIn("obtained by http-01", err)
        self.assertNotIn("next try in", err)

    def test_refused_nonces_are_retried(self):
        p = self.pebble(env={"PEBBLE_WFE_NONCEREJECT": "30"}).start()
        d = self.driver(p, 8080)
        # Six refusals in a row fail an order now and then: one back-off (a minute) is allowed.
        d.wait_installs(1, 150)
        self.assertRegex(p.output(), r"(?i)nonce")


class Restart(DriverCase):
    def test_a_restart_reuses_the_stored_certificate_without_an_order(self):
        p = self.pebble().start()
        d = self.driver(p, 8080)
        first = d.wait_installs(1, 60)
        d.stop()
        orders_before = p.output().count("POST /order-plz")
        d2 = self.driver(p, 8080)
        again = d2.wait_installs(1, 10)
        self.assertEqual(again[0], first[0])  # the same serial
        d2.wait_log(r"renewal at", 10)
        self.assertIn("acme: using the stored certificate for", d2.stderr())
        self.assertNotIn("ordering", d2.stderr())
        self.assertEqual(p.output().count("POST /order-plz"), orders_before)


class Renewal(DriverCase):
    def test_renews_across_a_ca_that_forgot_the_account(self):
        # 30 s certificates: renewal due 20 s after each issue. pebble restarts in between and
        # forgets the account; the renewal registers the key again.
        p = self.pebble(validity=30).start()
        d = self.driver(p, 8080)
        d.wait_installs(1, 60)
        p.stop()
        p.start()
        installs = d.wait_installs(2, 90)
        self.assertNotEqual(installs[0][1], installs[1][1])
        self.assertIn("acme: renewing the certificate for", d.stderr())
        self.assertRegex(d.stderr(), r"acme: the CA does not know the account https://\S+; "
                                     r"registering the key again")


class Faults(DriverCase):
    def test_a_ca_that_is_down_at_first(self):
        p = self.pebble()
        d = self.driver(p, 8080)
        d.wait_log(r"acme: order for [^\n]* failed: directory: https://127\.0\.0\.1:\d+/dir: ", 30)
        d.wait_log(r"acme: next try in 1m0s \(after 1 failed attempts\)", 5)
        self.assertIn("driver: status: no order has succeeded yet, next try in 1m0s", d.stderr())
        p.start()
        d.wait_installs(1, 120)


if __name__ == "__main__":
    unittest.main()
