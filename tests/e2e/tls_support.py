"""Certificates and TLS clients for the HTTPS tests: a throwaway CA and P-256 leaf pairs made with
the openssl command, and small clients over Python's ssl module and curl that trust that CA
alone."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile

from porch_e2e import Conn, free_port, raw_request

OPENSSL = shutil.which("openssl")
CURL = shutil.which("curl")


def _run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestCA:
    """A CA in a temporary folder; `leaf` makes pairs it signs."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="porch-ca-")
        self.cert = os.path.join(self.dir, "ca.pem")
        _run(OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "7", "-subj",
             "/CN=porch test CA", cwd=self.dir)
        self.count = 0

    def leaf(self, names, prefix=None):
        """A certificate for `names` (DNS names; the first is the subject) and its key; returns
        (chain PEM bytes, key PEM bytes)."""
        self.count += 1
        p = prefix or "leaf%d" % self.count
        with open(os.path.join(self.dir, p + ".ext"), "w", encoding="ascii") as f:
            f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n")
        _run(OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", p + ".key", "-out", p + ".csr", "-subj", "/CN=" + names[0], cwd=self.dir)
        _run(OPENSSL, "x509", "-req", "-in", p + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", p + ".pem", "-days", "7", "-extfile", p + ".ext",
             cwd=self.dir)
        with open(os.path.join(self.dir, p + ".pem"), "rb") as f:
            chain = f.read()
        with open(os.path.join(self.dir, p + ".key"), "rb") as f:
            key = f.read()
        return chain, key

    def context(self, alpn=None):
        ctx = ssl.create_default_context(cafile=self.cert)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def serve_https(site, ca, names, **changes):
    """Turns `site` into an HTTPS site on a free TLSPort with a fresh pair from `ca` for `names`
    (files under tls/), plus `changes` to its config; returns (chain, key, TLS port)."""
    chain, key = ca.leaf(names)
    site.write("tls/cert.pem", chain)
    site.write("tls/key.pem", key)
    port = free_port()
    cfg = dict(site.config)
    cfg.update({"TLSPort": ":%d" % port, "TLSCertFile": "tls/cert.pem",
                "TLSKeyFile": "tls/key.pem"})
    cfg.update(changes)
    site.config = cfg
    site.write("config.json", json.dumps(cfg))
    return chain, key, port


def der_of(pem):
    return ssl.PEM_cert_to_DER_cert(pem.decode("ascii"))


def tls_conn(port, context, name):
    """A TLS connection to 127.0.0.1:port whose certificate is checked for `name` (None: no SNI,
    only the chain checked); returns a Conn that speaks over it."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    if name is None:
        context.check_hostname = False
    c = Conn.__new__(Conn)
    c.sock = context.wrap_socket(raw, server_hostname=name)
    c.buf = b""
    c.closed = False
    return c


def tls_fetch(port, context, name, method="GET", target="/", headers=None):
    """One request over a fresh TLS connection; returns (response, DER of the peer's
    certificate)."""
    c = tls_conn(port, context, name)
    try:
        h = {"Connection": "close"}
        h.update(headers or {})
        c.send(raw_request(method, target, h, host=name or "127.0.0.1"))
        cert = c.sock.getpeercert(binary_form=True)
        return c.read_response(head=(method == "HEAD")), cert
    finally:
        c.close()


def curl(url, cacert=None, method="GET", headers=(), resolve=None):
    """curl's view of one answer: the status line and header lines (Date left out) and the
    body, as bytes."""
    tmp = tempfile.mkdtemp(prefix="porch-curl-")
    try:
        head, body = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        args = [CURL, "-sS", "--http1.1", "--noproxy", "*", "-D", head, "-o", body,
                "-X", method, "--path-as-is"]
        if method == "HEAD":
            args[args.index("-X"):args.index("-X") + 2] = ["-I"]
        if cacert:
            args += ["--cacert", cacert]
        if resolve:
            args += ["--resolve", resolve]
        for h in headers:
            args += ["-H", h]
        subprocess.run(args + [url], check=True, stdin=subprocess.DEVNULL, timeout=30)
        with open(head, "rb") as f:
            lines = [l for l in f.read().split(b"\r\n") if not l.lower().startswith(b"date:")]
        if method == "HEAD":
            return b"\r\n".join(lines), b""  # curl -I writes the head in place of a body
        with open(body, "rb") as f:
            return b"\r\n".join(lines), f.read()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def assert_no_sanitizer_report(server):
    """Sanitizer builds run these tests too: a report in the server's log fails them."""
    err = server.stderr()
    for mark in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                 "WARNING: ThreadSanitizer"):
        if mark in err:
            raise AssertionError("sanitizer report in the server's log:\n" + err[-4000:])
