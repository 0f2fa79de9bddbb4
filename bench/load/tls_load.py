#!/usr/bin/env python3
"""Load over TLS: porch serving HTTPS itself against nginx and H2O serving the very bytes porch
serves, each with the same P-256 certificate, TLS 1.3 and its access log on.

  bench/load/tls_load.py --porch build/porch [--floor build/floor-server] [--duration 5]
                         [--rounds 3] [--pin] [--workloads W1,W2,W3,N1,N2]
                         [--porch-b other/porch [--no-peers]]

Workloads: W1 main page, W2 100 post pages in turn, W3 a 100 KB asset, each over keep-alive
(wrk, 64 connections); then new connections: a full handshake per request (wrk with
"Connection: close"), and a resumed one (openssl s_time -reuse, several at once). Prints
requests/s, p50, p99, server CPU time per request, the ratios of porch to the better peer, and
whether the targets are met: CPU per request at most 0.8 of the lower of nginx's and H2O's and
req/s at least 1.2 times the higher over keep-alive; new connections per second at least the
better of the two.

With --floor every workload also runs against floor-server --tls (the same OpenSSL, certificate
and TLS 1.3 suite, answers prepared in memory, one SSL_write and one send per answer): the least
any server can spend here over this TLS library. Each target is then also shown in its floor
form: porch's CPU per request within 1.15 of the floor's while porch stays ahead of both peers
(less CPU per request, more requests or connections per second), and the floor's own ratio to
the peers, which says whether the peer form is in reach of any server on this host.

--porch-b runs a second porch build in the same rounds, in turns with the first (an A/B);
--no-peers leaves nginx and H2O out then.
"""
import argparse
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import load  # noqa: E402  (the plain comparison's helpers: wrk, CPU time, nginx)

NAME = "localhost"


def make_certificate(work):
    """A CA and a P-256 leaf for localhost signed by it; returns (chain, key, ca) paths."""
    def run(*a):
        subprocess.run(a, cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "key.pem", "-out", "leaf.csr", "-subj", "/CN=" + NAME)
    with open(os.path.join(work, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\n" % NAME)
    run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "leaf.ext")
    return (os.path.join(work, "cert.pem"), os.path.join(work, "key.pem"),
            os.path.join(work, "ca.pem"))


def start_nginx_tls(work, root, port, workers, cert, key, cpus, http2=False):
    """nginx serving `root` over TLS; with `http2`, HTTP/2 too (offered by ALPN)."""
    conf = os.path.join(work, "nginx-tls.conf")
    listen = "ssl http2" if http2 else "ssl"
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes {workers};
daemon off;
pid {work}/nginx-tls.pid;
error_log {work}/nginx-tls.error.log;
worker_rlimit_nofile 65536;
events {{ worker_connections 8192; }}
http {{
  access_log {work}/nginx-tls.access.log;
  sendfile on; tcp_nopush on; keepalive_timeout 65; keepalive_requests 1000000;
  default_type text/html;
  types {{ text/html html md; application/octet-stream bin; }}
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port} {listen};
    ssl_certificate {cert}; ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3; ssl_ecdh_curve X25519:prime256v1;
    ssl_session_tickets on; ssl_session_cache off;
    root {root}; index index.html;
  }}
}}
""")
    cmd = ["nginx", "-p", work, "-c", conf]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    p = subprocess.Popen(cmd, preexec_fn=load.raise_nofile)
    if not load.wait_port(port):
        p.kill()
        raise RuntimeError("nginx did not start")
    time.sleep(0.5)
    return p


def start_h2o(work, root, port, threads, cert, key, cpus):
    """H2O serving `root` over TLS, HTTP/1.1 and HTTP/2 (offered by ALPN) alike."""
    conf = os.path.join(work, "h2o.conf")
    user = "user: root\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}num-threads: {threads}
pid-file: {work}/h2o.pid
error-log: {work}/h2o.error.log
access-log: {work}/h2o.access.log
max-connections: 16384
listen:
  host: 127.0.0.1
  port: {port}
  ssl:
    certificate-file: {cert}
    key-file: {key}
    minimum-version: TLSv1.2
hosts:
  "{NAME}:{port}":
    paths:
      /:
        file.dir: {root}
        file.index: ['index.html']
file.mime.addtypes:
  text/html: .md
  application/octet-stream: .bin
""")
    cmd = ["h2o", "-c", conf]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    p = subprocess.Popen(cmd, preexec_fn=load.raise_nofile, stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(work, "h2o.stderr"), "w"))
    if not load.wait_port(port):
        p.kill()
        raise RuntimeError("h2o did not start; see " + os.path.join(work, "h2o.stderr"))
    time.sleep(0.5)
    return p


def start_floor_tls(work, root, port, workers, cert, key, cpus, binary):
    """floor-server --tls on ROOT, as many loops as the peers have workers."""
    cmd = [os.path.abspath(binary), str(port), root, str(workers), "--tls", cert, key]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    p = subprocess.Popen(cmd, preexec_fn=load.raise_nofile,
                         stderr=open(os.path.join(work, "floor.stderr"), "w"))
    if not load.wait_port(port):
        p.kill()
        raise RuntimeError("floor-server did not start; see " + os.path.join(work, "floor.stderr"))
    return p


def start_porch_tls(binary, site, work, cpus, tag="porch"):
    """porch in the site folder SITE (whose config.json names its ports)."""
    env = dict(os.environ, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
               ALL_PROXY="http://127.0.0.1:9")
    cmd = [os.path.abspath(binary)]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    return subprocess.Popen(cmd, cwd=site, env=env, preexec_fn=load.raise_nofile,
                            stdout=open(os.path.join(work, tag + ".stdout"), "w"),
                            stderr=open(os.path.join(work, tag + ".stderr"), "w"))


def run_wrk_tls(args, port, path, conns, script, cpus, headers=(), duration=None):
    threads = max(1, min(conns, args.wrk_threads))
    cmd = ["wrk", "--latency", "-t", str(threads), "-c", str(conns), "-d",
           f"{duration or args.duration}s", "-s", script, f"https://127.0.0.1:{port}{path}"]
    for h in headers:
        cmd[1:1] = ["-H", h]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=load.raise_nofile).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            req, dur, p50, p99, errs = line.split()[1:]
            return {"rps": int(req) / float(dur), "p50": float(p50), "p99": float(p99),
                    "errors": int(errs), "requests": int(req)}
    raise RuntimeError("wrk printed no result:\n" + out)


def run_s_time(args, port, cpus, duration=None):
    """Resumed handshakes: several openssl s_time -reuse at once, each fetching the main page
    once per connection; connections per second overall."""
    procs = []
    cpu_list = cpus.split(",") if cpus else [None]
    for i in range(args.wrk_threads):
        cmd = ["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-reuse", "-time",
               str(duration or args.duration), "-www", "/", "-tls1_3"]
        c = cpu_list[i % len(cpu_list)]
        if c is not None:
            cmd = ["taskset", "-c", c] + cmd
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True))
    total, secs = 0, float(duration or args.duration)
    for p in procs:
        out, _ = p.communicate()
        m = re.search(r"(\d+) connections in ([\d.]+)s", out.split("reuse session-id")[-1])
        if m:
            total += int(m.group(1))
    return {"rps": total / secs, "p50": 0.0, "p99": 0.0, "errors": 0, "requests": total}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--porch", required=True)
    ap.add_argument("--porch-b", help="a second porch build, run in turns with the first (A/B)")
    ap.add_argument("--floor", help="floor-server binary: the floor over the same TLS library")
    ap.add_argument("--no-peers", action="store_true", help="leave nginx and H2O out")
    ap.add_argument("--workloads", default="W1,W2,W3,N1,N2")
    ap.add_argument("--posts", type=int, default=200)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--wrk-threads", type=int, default=8)
    ap.add_argument("--pin", action="store_true",
                    help="servers on the first 2 CPUs, the clients on the next --wrk-threads")
    args = ap.parse_args()
    peers = not args.no_peers
    for tool in ("wrk", "openssl") + (("nginx", "h2o") if peers else ()):
        if shutil.which(tool) is None:
            raise SystemExit(f"tls_load: {tool} is not installed (scripts/install-deps bench)")

    work = tempfile.mkdtemp(prefix="porch-tls-load-")
    site = os.path.join(work, "site")
    plain_port, porch_port, nginx_port, h2o_port, floor_port, b_plain_port, b_port = (
        load.free_port() for _ in range(7))
    subprocess.run([sys.executable, os.path.join(HERE, "gensite.py"), site, "--posts",
                    str(args.posts), "--port", str(plain_port), "--post-bytes", "15000",
                    "--main-posts", "16"], check=True)
    cert, key, ca = make_certificate(work)
    import json

    def configure(folder, plain, tls):
        cfg_path = os.path.join(folder, "config.json")
        cfg = json.load(open(cfg_path))
        cfg.update({"ServerDomain": NAME, "LocalPort": f":{plain}", "TLSPort": f":{tls}",
                    "TLSCertFile": cert, "TLSKeyFile": key})
        json.dump(cfg, open(cfg_path, "w"))
    site_b = os.path.join(work, "site-b")
    if args.porch_b:
        shutil.copytree(site, site_b)
        configure(site_b, b_plain_port, b_port)
    configure(site, plain_port, porch_port)

    cpus = sorted(os.sched_getaffinity(0))
    server_cpus = client_cpus = None
    if args.pin:
        if len(cpus) < 3:
            raise SystemExit("--pin needs at least 3 CPUs")
        server_cpus = ",".join(str(c) for c in cpus[:2])
        client_cpus = ",".join(str(c) for c in cpus[2:2 + args.wrk_threads])
    workers = 2 if args.pin else len(cpus)

    porch = start_porch_tls(args.porch, site, work, server_cpus)
    porch_b = nginx = h2o = floor = None
    try:
        if args.porch_b:
            porch_b = start_porch_tls(args.porch_b, site_b, work, server_cpus, "porch-b")
        for p, port, tag in ((porch, porch_port, "porch"), (porch_b, b_port, "porch-b")):
            if p and not load.wait_port(port):
                raise RuntimeError(f"{tag} did not start; see " +
                                   os.path.join(work, tag + ".stderr"))
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "static"))
        ctx = ssl.create_default_context(cafile=ca)
        import http.client

        def get(path):
            c = http.client.HTTPSConnection("127.0.0.1", porch_port, timeout=30, context=ctx)
            c.request("GET", path, headers={"Host": NAME})
            r = c.getresponse()
            body = r.read()
            c.close()
            assert r.status == 200, (path, r.status)
            return body
        open(os.path.join(root, "index.html"), "wb").write(get("/"))
        links = sorted(os.listdir(os.path.join(site, "posts")))[:100]
        paths = ["/" + name.split("_", 1)[1] for name in links]
        for p in paths:
            open(os.path.join(root, p.lstrip("/")), "wb").write(get(p))
        shutil.copy(os.path.join(site, "static", "asset.bin"), os.path.join(root, "static"))
        with open(os.path.join(work, "paths.txt"), "w") as f:
            f.write("\n".join(paths) + "\n")
        if peers:
            nginx = start_nginx_tls(work, root, nginx_port, workers, cert, key, server_cpus)
            h2o = start_h2o(work, root, h2o_port, workers, cert, key, server_cpus)
        if args.floor:
            floor = start_floor_tls(work, root, floor_port, workers, cert, key, server_cpus,
                                    args.floor)

        report = os.path.join(work, "report.lua")
        open(report, "w").write(load.WRK_REPORT)
        rotate = os.path.join(work, "rotate.lua")
        open(rotate, "w").write(load.WRK_ROTATE % os.path.join(work, "paths.txt") +
                                load.WRK_REPORT)
        wanted = args.workloads.split(",")
        plan = [w for w in [("W1 main page", "/", 64, report, [], "wrk"),
                            ("W2 100 posts", "/", 64, rotate, [], "wrk"),
                            ("W3 100 KB asset", "/static/asset.bin", 64, report, [], "wrk"),
                            ("N1 full handshakes", "/", 64, report, ["Connection: close"], "wrk"),
                            ("N2 resumed handshakes", "/", 0, None, [], "s_time")]
                if w[0][:2] in wanted]
        print(f"# TLS 1.3, P-256 certificate, access logs on; servers pinned to "
              f"{server_cpus or 'all'} ({workers} threads/workers each), clients on "
              f"{client_cpus or 'all'}, {args.duration}s per run, {args.rounds} rounds in turns, "
              f"medians")
        if floor:
            print("# floor: floor-server --tls (same OpenSSL, certificate and suite, prepared "
                  "answers, one SSL_write and one send each, no log)")
        print(f"{'workload':24} {'server':7} {'req/s':>10} {'p50 us':>9} {'p99 us':>9} "
              f"{'cpu us/req':>10} {'errors':>6}")
        servers = [("porch", porch_port, lambda: [porch.pid])]
        if porch_b:
            servers.append(("porch-b", b_port, lambda: [porch_b.pid]))
        if peers:
            servers += [("nginx", nginx_port, lambda: load.children(nginx.pid)),
                        ("h2o", h2o_port, lambda: load.children(h2o.pid))]
        if floor:
            servers.append(("floor", floor_port, lambda: [floor.pid]))
        summary = {}
        for name, path, conns, script, headers, client in plan:
            def once(port, duration=None):
                if client == "s_time":
                    return run_s_time(args, port, client_cpus, duration)
                return run_wrk_tls(args, port, path, conns, script, client_cpus, headers, duration)
            for _, port, _ in servers:
                once(port, 1)
            results = {s: [] for s, _, _ in servers}
            for _ in range(args.rounds):
                for server, port, pids in servers:
                    before = load.cpu_seconds(pids())
                    r = once(port)
                    r["cpu"] = (load.cpu_seconds(pids()) - before) / max(1, r["requests"]) * 1e6
                    results[server].append(r)
            for server in results:
                runs = results[server]
                med = {k: load.median([r[k] for r in runs]) for k in ("rps", "p50", "p99", "cpu")}
                med["errors"] = sum(r["errors"] for r in runs)
                results[server] = med
                print(f"{name:24} {server:7} {med['rps']:10.0f} {med['p50']:9.0f} "
                      f"{med['p99']:9.0f} {med['cpu']:10.2f} {med['errors']:6d}")
            p = results["porch"]
            if porch_b:
                b = results["porch-b"]
                print(f"{'':24} {'b/a':7} {b['rps'] / p['rps']:10.2f} {'':9} {'':9} "
                      f"{b['cpu'] / max(p['cpu'], 1e-9):10.2f}   (porch-b / porch)")
            if peers:
                n, h = results["nginx"], results["h2o"]
                best = {"rps": max(n["rps"], h["rps"]), "cpu": min(n["cpu"], h["cpu"])}
                rows = [("ratio", "porch", "(porch / the better of nginx, h2o)")]
                if floor:
                    rows.append(("fl/best", "floor", "(floor / the better of nginx, h2o)"))
                for label, server, note in rows:
                    m = results[server]
                    print(f"{'':24} {label:7} {m['rps'] / best['rps']:10.2f} {'':9} {'':9} "
                          f"{m['cpu'] / max(best['cpu'], 1e-9):10.2f}   {note}")
            if floor:
                f = results["floor"]
                print(f"{'':24} {'p/floor':7} {p['rps'] / f['rps']:10.2f} {'':9} {'':9} "
                      f"{p['cpu'] / max(f['cpu'], 1e-9):10.2f}   (porch / floor)")
            summary[name] = results
            sys.stdout.flush()
        if peers:
            print_tls_targets(summary, bool(server_cpus), bool(floor))
    finally:
        for p in (porch, porch_b, floor):
            if p:
                p.send_signal(signal.SIGKILL)
                p.wait()
        for p in (nginx, h2o):
            if p:
                p.send_signal(signal.SIGQUIT if p is nginx else signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


def print_tls_targets(summary, pinned, floor):
    """Each target against the peers, and with a floor its floor form: porch's CPU per request
    within 1.15 of the floor's while porch is still ahead of both peers."""
    def line(text, value, ok):
        print(f"  {text:52} {value:6.2f}  {'met' if ok else 'MISSED'}")
    print("targets:")
    for name, r in summary.items():
        w = name[:2]
        p, n, h = r["porch"], r["nginx"], r["h2o"]
        best_rps, best_cpu = max(n["rps"], h["rps"]), min(n["cpu"], h["cpu"])
        cpu, rps = p["cpu"] / max(best_cpu, 1e-9), p["rps"] / best_rps
        if w[0] == "W":
            line(f"{w} CPU per request porch/best <= 0.8", cpu, cpu <= 0.8)
            if pinned:
                line(f"{w} req/s porch/best >= 1.2", rps, rps >= 1.2)
        elif pinned:
            line(f"{w} connections/s porch/best >= 1", rps, rps >= 1.0)
        if floor:
            f = r["floor"]
            fc = p["cpu"] / max(f["cpu"], 1e-9)
            ahead = p["cpu"] < best_cpu and (not pinned or rps > 1.0)
            line(f"{w} floor form: CPU porch/floor <= 1.15, ahead of both", fc,
                 fc <= 1.15 and ahead)
            if w[0] == "W":
                print(f"  {'':52} (the floor: CPU/best {f['cpu'] / max(best_cpu, 1e-9):.2f}, "
                      f"req/s/best {f['rps'] / best_rps:.2f})")
            else:
                print(f"  {'':52} (the floor: connections/s/best {f['rps'] / best_rps:.2f}, "
                      f"CPU/best {f['cpu'] / max(best_cpu, 1e-9):.2f})")


if __name__ == "__main__":
    main()
