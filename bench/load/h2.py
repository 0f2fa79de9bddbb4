#!/usr/bin/env python3
"""HTTP/2 load comparison: porch against nginx and H2O, all three over TLS 1.3 with the same
P-256 certificate, serving the very bytes porch serves, access logs on.

Generates a site, starts porch on it with a TLS port, fetches the pages porch renders into a root
that nginx (`listen ... ssl http2`) and H2O serve as files, and runs h2load (-c64 -m10) against
each in turns after one uncounted second: the main page, the post pages in rotation and the
100 KB asset. Prints requests/s, CPU time per request and porch's ratios to the better peer.

  bench/load/h2.py --porch build/porch [--duration 5] [--rounds 3] [--pin]

CPU time per request (server CPU seconds / requests, from /proc) is the steadiest figure on a
shared machine; each figure is the median of --rounds runs.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from load import (children, cpu_seconds, free_port, median, raise_nofile,  # noqa: E402
                  stop_nginx, wait_port)


def fetch(port, path):
    """One page over HTTPS (the plain port redirects there), the certificate unchecked."""
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                    context=ssl._create_unverified_context())
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def certificate(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def start_nginx(work, root, port, workers, cert, key, cpus):
    conf = os.path.join(work, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx.error.log;
worker_rlimit_nofile 65536;
events {{ worker_connections 8192; }}
http {{
  access_log {work}/nginx.access.log;
  sendfile on; keepalive_timeout 65; keepalive_requests 1000000;
  default_type text/html;
  types {{ text/html html md; application/octet-stream bin; }}
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl http2; root {root}; index index.html;
    ssl_certificate {cert}; ssl_certificate_key {key};
    ssl_protocols TLSv1.3; ssl_session_tickets on;
  }}
}}
""")
    cmd = ["taskset", "-c", cpus] if cpus else []
    p = subprocess.Popen(cmd + ["nginx", "-p", work, "-c", conf], preexec_fn=raise_nofile)
    if not wait_port(port):
        p.kill()
        raise RuntimeError("nginx did not start")
    return p


def start_h2o(work, root, port, threads, cert, key, cpus):
    conf = os.path.join(work, "h2o.conf")
    user = "user: root\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}num-threads: {threads}
listen:
  host: 127.0.0.1
  port: {port}
  ssl:
    certificate-file: {cert}
    key-file: {key}
    minimum-version: TLSv1.3
access-log: {work}/h2o.access.log
error-log: {work}/h2o.error.log
pid-file: {work}/h2o.pid
file.mime.addtypes:
  text/html: .md
  application/octet-stream: .bin
hosts:
  default:
    paths:
      /:
        file.dir: {root}
""")
    cmd = ["taskset", "-c", cpus] if cpus else []
    p = subprocess.Popen(cmd + ["h2o", "-c", conf], preexec_fn=raise_nofile,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        p.kill()
        raise RuntimeError("h2o did not start; see " + os.path.join(work, "h2o.error.log"))
    return p


def run_h2load(port, paths_file, path, threads, duration, cpus):
    cmd = ["h2load", "-c", "64", "-m", "10", "-t", str(threads), "-D", str(duration)]
    if paths_file:
        cmd += ["-i", paths_file]
    else:
        cmd += [f"https://127.0.0.1:{port}{path}"]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=raise_nofile).stdout
    m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed",
                  out)
    t = re.search(r"finished in ([\d.]+)s", out)
    if not m or not t:
        raise RuntimeError("h2load printed no result:\n" + out)
    done = int(m.group(3))
    return {"rps": done / float(t.group(1)), "requests": done, "errors": int(m.group(4)),
            "h2": "Application protocol: h2" in out}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--porch", required=True)
    ap.add_argument("--posts", type=int, default=200)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--client-threads", type=int, default=4)
    ap.add_argument("--pin", action="store_true",
                    help="servers on the first 2 CPUs, h2load on the next --client-threads")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="porch-h2load-")
    site = os.path.join(work, "site")
    plain_port, porch_port, nginx_port, h2o_port = free_port(), free_port(), free_port(), free_port()
    subprocess.run([sys.executable, os.path.join(HERE, "gensite.py"), site, "--posts",
                    str(args.posts), "--port", str(plain_port), "--post-bytes", "15000",
                    "--main-posts", "16"], check=True)
    cert, key = certificate(work)
    cfg_path = os.path.join(site, "config.json")
    cfg = json.load(open(cfg_path))
    cfg.update({"TLSPort": f":{porch_port}", "TLSCertFile": cert, "TLSKeyFile": key})
    json.dump(cfg, open(cfg_path, "w"))

    cpus = sorted(os.sched_getaffinity(0))
    server_cpus = client_cpus = None
    if args.pin:
        if len(cpus) < 3:
            raise SystemExit("--pin needs at least 3 CPUs")
        server_cpus = ",".join(str(c) for c in cpus[:2])
        client_cpus = ",".join(str(c) for c in cpus[2:2 + args.client_threads])
    workers = 2 if args.pin else len(cpus)

    env = dict(os.environ, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
               ALL_PROXY="http://127.0.0.1:9")
    cmd = (["taskset", "-c", server_cpus] if server_cpus else []) + [os.path.abspath(args.porch)]
    porch = subprocess.Popen(cmd, cwd=site, env=env, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(work, "porch.stderr"), "w"),
                             preexec_fn=raise_nofile)
    nginx = h2o = None
    try:
        if not wait_port(porch_port) or not wait_port(plain_port):
            raise RuntimeError("porch did not start")
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "static"))
        _, body = fetch(porch_port, "/")
        open(os.path.join(root, "index.html"), "wb").write(body)
        links = sorted(os.listdir(os.path.join(site, "posts")))[:100]
        paths = ["/" + name.split("_", 1)[1] for name in links]
        for p in paths:
            status, body = fetch(porch_port, p)
            assert status == 200, (p, status)
            open(os.path.join(root, p.lstrip("/")), "wb").write(body)
        shutil.copy(os.path.join(site, "static", "asset.bin"), os.path.join(root, "static"))

        nginx = start_nginx(work, root, nginx_port, workers, cert, key, server_cpus)
        h2o = start_h2o(work, root, h2o_port, workers, cert, key, server_cpus)
        servers = [("porch", porch_port, lambda: [porch.pid]),
                   ("nginx", nginx_port, lambda: children(nginx.pid)),
                   ("h2o", h2o_port, lambda: children(h2o.pid))]
        lists = {}
        for name, port, _ in servers:
            lists[name] = os.path.join(work, f"paths-{name}.txt")
            with open(lists[name], "w") as f:
                f.write("".join(f"https://127.0.0.1:{port}{p}\n" for p in paths))

        print(f"# HTTP/2 over TLS 1.3, h2load -c64 -m10, servers pinned to {server_cpus or 'all'}"
              f" ({workers} threads/workers), h2load on {client_cpus or 'all'}, "
              f"{args.duration}s per run, {args.rounds} rounds in turns, medians")
        print(f"{'workload':18} {'server':6} {'req/s':>10} {'cpu us/req':>10} {'errors':>6}")
        plan = [("H1 main page", "/", False), ("H2 100 posts", None, True),
                ("H3 100 KB asset", "/static/asset.bin", False)]
        targets = []
        for label, path, rotate in plan:
            results = {name: [] for name, _, _ in servers}
            for name, port, _ in servers:
                run_h2load(port, lists[name] if rotate else None, path, args.client_threads, 1,
                           client_cpus)
            for _ in range(args.rounds):
                for name, port, pids in servers:
                    before = cpu_seconds(pids())
                    r = run_h2load(port, lists[name] if rotate else None, path,
                                   args.client_threads, args.duration, client_cpus)
                    r["cpu"] = (cpu_seconds(pids()) - before) / max(1, r["requests"]) * 1e6
                    results[name].append(r)
            med = {}
            for name, runs in results.items():
                med[name] = {k: median([r[k] for r in runs]) for k in ("rps", "cpu")}
                med[name]["errors"] = sum(r["errors"] for r in runs)
                h2 = all(r["h2"] for r in runs)
                print(f"{label:18} {name:6} {med[name]['rps']:10.0f} {med[name]['cpu']:10.2f} "
                      f"{med[name]['errors']:6d}{'' if h2 else '  (not h2!)'}")
            best_rps = max(med["nginx"]["rps"], med["h2o"]["rps"])
            low_cpu = min(med["nginx"]["cpu"], med["h2o"]["cpu"])
            rps_ratio = med["porch"]["rps"] / best_rps
            cpu_ratio = med["porch"]["cpu"] / max(low_cpu, 1e-9)
            print(f"{'':18} {'ratio':6} {rps_ratio:10.2f} {cpu_ratio:10.2f}   "
                  f"(porch / the better of nginx and h2o)")
            page = not label.startswith("H3")
            targets.append((f"{label[:2]} req/s porch/best peer >= {1.2 if page else 1.0}",
                            rps_ratio, rps_ratio >= (1.2 if page else 1.0)))
            if page:
                targets.append((f"{label[:2]} CPU per request porch/lowest peer <= 0.8",
                                cpu_ratio, cpu_ratio <= 0.8))
            sys.stdout.flush()
        print("targets:")
        for label, value, ok in targets:
            print(f"  {label:46} {value:>10.2f}  {'met' if ok else 'MISSED'}")
    finally:
        porch.send_signal(signal.SIGKILL)
        porch.wait()
        if nginx:
            stop_nginx(nginx)
        if h2o:
            h2o.send_signal(signal.SIGTERM)
            try:
                h2o.wait(timeout=10)
            except subprocess.TimeoutExpired:
                h2o.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
