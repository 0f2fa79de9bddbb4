"""Debian's pebble on loopback, for tests: a CA of the test's own for pebble's HTTPS, a config
with free ports, pebble-challtestsrv as the DNS that sends every name to 127.0.0.1, and helpers
to wait for what a test waits for. Standard library and the openssl command only."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout, proc=None, describe=lambda: ""):
    """Polls predicate until it returns something true; fails with `what` after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = predicate()
        if got:
            return got
        if proc is not None and proc.poll() is not None:
            raise AssertionError("%s: the process ended (%s)\n%s" % (what, proc.returncode,
                                                                     describe()))
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s\n%s" % (what, describe()))


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Pebble:
    """pebble with its DNS stand-in. `http_port` and `tls_port` are where pebble checks
    HTTP-01 and TLS-ALPN-01 answers; `env` adds PEBBLE_* settings."""

    def __init__(self, http_port, tls_port, env=None, validity=None):
        self.dir = tempfile.mkdtemp(prefix="porch-pebble-")
        self.http_port = http_port
        self.tls_port = tls_port
        self.extra_env = dict(env or {})
        self.validity = validity
        self.port = free_port()
        self.mgmt_port = free_port()
        self.dns_port = free_udp_port()
        self.dns_mgmt_port = free_port()
        self.proc = None
        self.dns = None
        self._make_tls_files()

    def path(self, name):
        return os.path.join(self.dir, name)

    def _make_tls_files(self):
        # A CA for pebble's own HTTPS (the ACME API): porch trusts it through ACMECAFile.
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "2", "-subj", "/CN=pebble test CA", "-keyout", self.path("ca.key"),
            "-out", self.path("ca.pem"))
        with open(self.path("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=localhost", "-keyout", self.path("key.pem"), "-out",
            self.path("csr.pem"))
        run("openssl", "x509", "-req", "-in", self.path("csr.pem"), "-CA", self.path("ca.pem"),
            "-CAkey", self.path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
            self.path("ext.cnf"), "-out", self.path("cert.pem"))

    @property
    def directory(self):
        return "https://127.0.0.1:%d/dir" % self.port

    @property
    def ca_file(self):
        return self.path("ca.pem")

    def start(self):
        config = {"pebble": {
            "listenAddress": "127.0.0.1:%d" % self.port,
            "managementListenAddress": "127.0.0.1:%d" % self.mgmt_port,
            "certificate": self.path("cert.pem"),
            "privateKey": self.path("key.pem"),
            "httpPort": self.http_port,
            "tlsPort": self.tls_port,
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
        }}
        if self.validity is not None:
            config["pebble"]["certificateValidityPeriod"] = self.validity
        with open(self.path("pebble.json"), "w") as f:
            json.dump(config, f)
        if self.dns is None:
            self.dns_log = open(self.path("dns.log"), "wb")
            self.dns = subprocess.Popen(
                ["pebble-challtestsrv", "-dns01", "127.0.0.1:%d" % self.dns_port,
                 "-http01", "", "-https01", "", "-tlsalpn01", "",
                 "-management", "127.0.0.1:%d" % self.dns_mgmt_port,
                 "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
                stdout=self.dns_log, stderr=subprocess.STDOUT)
        env = dict(os.environ)
        env.update({"PEBBLE_VA_NOSLEEP": "1", "PEBBLE_WFE_NONCEREJECT": "0",
                    "PEBBLE_AUTHZREUSE": "0"})
        env.update(self.extra_env)
        self.log = open(self.path("pebble.log"), "ab")
        self.proc = subprocess.Popen(
            ["pebble", "-config", self.path("pebble.json"),
             "-dnsserver", "127.0.0.1:%d" % self.dns_port],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        wait_for("pebble's directory", self._answers, 30, self.proc, self.output)
        return self

    def _answers(self):
        try:
            ctx = ssl.create_default_context(cafile=self.ca_file)
            with urllib.request.urlopen(self.directory, context=ctx, timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def root_pem(self):
        """The root pebble signs with (new at each start)."""
        ctx = ssl.create_default_context(cafile=self.ca_file)
        with urllib.request.urlopen("https://127.0.0.1:%d/roots/0" % self.mgmt_port,
                                    context=ctx, timeout=5) as r:
            return r.read().decode()

    def output(self):
        try:
            with open(self.path("pebble.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-6000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def close(self):
        self.stop()
        if self.dns and self.dns.poll() is None:
            self.dns.kill()
            self.dns.wait()
        if self.dns:
            self.dns_log.close()
            self.dns = None
        shutil.rmtree(self.dir, ignore_errors=True)
