"""Debian's pebble on loopback, for tests: a CA of the test's own for pebble's HTTPS, a config
with free ports, pebble-challtestsrv as the DNS that sends every name to 127.0.0.1, and helpers
to wait for what a test waits for. Standard library and the openssl command only."""

import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import urllib.request


# Tries at a start whose ports another test took meanwhile.
PORT_ATTEMPTS = 5


# Sockets that hold the ports free_port gave out, for the test process's life.
_reserved = []


def free_port():
    """A TCP port on loopback, kept bound (not listening) with SO_REUSEADDR for the rest of the
    test process: the kernel gives it to no other socket that binds port 0 or connects, while
    pebble, pebble-challtestsrv and acme-driver, which all set SO_REUSEADDR, can still listen
    on it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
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
        self.started = False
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

    def _write_config(self):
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

    def start(self):
        # A port free when picked can be taken by another test before the process binds it:
        # before anyone has been told the ports, the first start picks new ones and tries again.
        for _ in range(PORT_ATTEMPTS):
            if self.dns is None:
                self._start_dns()
                try:
                    wait_for("pebble-challtestsrv's DNS", self._dns_answers, 30, self.dns,
                             self.dns_output)
                except AssertionError:
                    if not self._lost_port(self.dns, self.dns_output()) or self.started:
                        raise
                    self.dns_log.close()
                    self.dns = None
                    self.dns_port, self.dns_mgmt_port = free_udp_port(), free_port()
                    continue
            self._write_config()
            self._start_pebble()
            try:
                wait_for("pebble's directory", self._answers, 30, self.proc, self.output)
            except AssertionError:
                if not self._lost_port(self.proc, self.output()) or self.started:
                    raise
                self.log.close()
                self.log = None
                self.port, self.mgmt_port = free_port(), free_port()
                continue
            self.started = True
            return self
        raise AssertionError("pebble found no free ports in %d tries" % PORT_ATTEMPTS)

    @staticmethod
    def _lost_port(proc, output):
        return proc.poll() is not None and "address already in use" in output

    def _start_dns(self):
        self.dns_log = open(self.path("dns.log"), "wb")
        self.dns = subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", "127.0.0.1:%d" % self.dns_port,
             "-http01", "", "-https01", "", "-tlsalpn01", "",
             "-management", "127.0.0.1:%d" % self.dns_mgmt_port,
             "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
            stdout=self.dns_log, stderr=subprocess.STDOUT)

    def _start_pebble(self):
        env = dict(os.environ)
        env.update({"PEBBLE_VA_NOSLEEP": "1", "PEBBLE_WFE_NONCEREJECT": "0",
                    "PEBBLE_AUTHZREUSE": "0"})
        env.update(self.extra_env)
        self.log = open(self.path("pebble.log"), "ab")
        self.proc = subprocess.Popen(
            ["pebble", "-config", self.path("pebble.json"),
             "-dnsserver", "127.0.0.1:%d" % self.dns_port],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def _dns_answers(self):
        # pebble's checks look the names up here: an A query for one of them must be answered
        # before pebble may ask.
        query = struct.pack(">HHHHHH", 0x5043, 0x0100, 1, 0, 0, 0)
        query += b"".join(bytes([len(p)]) + p for p in b"e2e.example".split(b".")) + b"\0"
        query += struct.pack(">HH", 1, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            try:
                s.sendto(query, ("127.0.0.1", self.dns_port))
                reply = s.recv(512)
            except OSError:
                return False
        return reply[:2] == query[:2]

    def dns_output(self):
        try:
            with open(self.path("dns.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-6000:]
        except OSError:
            return ""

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
