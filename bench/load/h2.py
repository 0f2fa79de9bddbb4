#!/usr/bin/env python3
"""HTTP/2 load comparison: porch against nginx and H2O, all three over TLS 1.3 with the same
P-256 certificate, serving the very bytes porch serves, access logs on.

Generates a site, starts porch on it with a TLS port, fetches the pages porch renders into a root
that nginx (`listen ... ssl http2`) and H2O serve as files, and runs h2load (-c64 -m10) against
each in turns after one uncounted second: the main page, the post pages in rotation and the
100 KB asset. Prints requests/s, CPU time per request and porch's ratios to the better peer.

  bench/load/h2.py --porch build/porch [--floor build/h2-floor-server] [--duration 5]
                   [--rounds 3] [--pin]

With --floor, h2-floor-server (nghttp2 and OpenSSL set up as porch sets them up, answers made
before the first request) runs beside them, and the targets are printed a second way: porch
within 1.15 of the floor and still ahead of both peers.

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
from tls_load import make_certificate, start_h2o, start_nginx_tls  # noqa: E402


def fetch(port, path):
    """One page over HTTPS (the plain port redirects there), the certificate unchecked."""
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                    context=ssl._create_unverified_context())
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def start_floor(floor, root, port, threads, cert, key, cpus):
    cmd = (["taskset", "-c", cpus] if cpus else []) + [
        os.path.abspath(floor), str(port), root, str(threads), cert, key]
    p = subprocess.Popen(cmd, preexec_fn=raise_nofile)
    if not wait_port(port):
        p.kill()
        raise RuntimeError("h2-floor-server did not start")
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
    codes = re.search(r"status codes: \d+ 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not m or not t or not codes:
        raise RuntimeError("h2load printed no result:\n" + out)
    done = int(m.group(3))
    # An answer other than 200 (a peer that does not find the page) counts as an error.
    return {"rps": done / float(t.group(1)), "requests": done,
            "errors": int(m.group(4)) + sum(int(n) for n in codes.groups()),
            "h2": "Application protocol: h2" in out}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--porch", required=True)
    ap.add_argument("--floor", help="build/h2-floor-server, for the floor column")
    ap.add_argument("--posts", type=int, default=200)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--client-threads", type=int, default=4)
    ap.add_argument("--pin", action="store_true",
                    help="servers on the first 2 CPUs, h2load on the next --client-threads")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="porch-h2load-")
    site = os.path.join(work, "site")
    plain_port, porch_port, nginx_port, h2o_port, floor_port = (free_port() for _ in range(5))
    subprocess.run([sys.executable, os.path.join(HERE, "gensite.py"), site, "--posts",
                    str(args.posts), "--port", str(plain_port), "--post-bytes", "15000",
                    "--main-posts", "16"], check=True)
    cert, key, _ = make_certificate(work)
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
    nginx = h2o = floor = None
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

        nginx = start_nginx_tls(work, root, nginx_port, workers, cert, key, server_cpus,
                                http2=True)
        h2o = start_h2o(work, root, h2o_port, workers, cert, key, server_cpus)
        servers = [("porch", porch_port, lambda: [porch.pid]),
                   ("nginx", nginx_port, lambda: children(nginx.pid)),
                   ("h2o", h2o_port, lambda: children(h2o.pid))]
        if args.floor:
            floor = start_floor(args.floor, root, floor_port, workers, cert, key, server_cpus)
            servers.append(("floor", floor_port, lambda: [floor.pid]))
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
        targets, floor_targets = [], []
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
            low_cpu = max(min(med["nginx"]["cpu"], med["h2o"]["cpu"]), 1e-9)
            rps_ratio = med["porch"]["rps"] / best_rps
            cpu_ratio = med["porch"]["cpu"] / low_cpu
            print(f"{'':18} {'ratio':6} {rps_ratio:10.2f} {cpu_ratio:10.2f}   "
                  f"(porch / the better of nginx and h2o)")
            page = not label.startswith("H3")
            key_ = label[:2]
            targets.append((f"{key_} req/s porch/best peer >= {1.2 if page else 1.0}",
                            rps_ratio, rps_ratio >= (1.2 if page else 1.0)))
            if page:
                targets.append((f"{key_} CPU per request porch/lowest peer <= 0.8",
                                cpu_ratio, cpu_ratio <= 0.8))
            if floor:
                f = med["floor"]
                print(f"{'':18} {'floor':6} {f['rps'] / best_rps:10.2f} "
                      f"{f['cpu'] / low_cpu:10.2f}   (the floor / the better of nginx and h2o)")
                behind = f["rps"] / max(med["porch"]["rps"], 1e-9)
                floor_targets.append((f"{key_} req/s floor/porch <= 1.15", behind,
                                      behind <= 1.15))
                floor_targets.append((f"{key_} req/s porch/best peer > 1", rps_ratio,
                                      rps_ratio > 1.0))
                if page:
                    over = med["porch"]["cpu"] / max(f["cpu"], 1e-9)
                    floor_targets.append((f"{key_} CPU per request porch/floor <= 1.15", over,
                                          over <= 1.15))
                    floor_targets.append((f"{key_} CPU per request porch/lowest peer < 1",
                                          cpu_ratio, cpu_ratio < 1.0))
            sys.stdout.flush()
        print("targets against the peers:")
        for label, value, ok in targets:
            print(f"  {label:46} {value:>10.2f}  {'met' if ok else 'MISSED'}")
        if floor_targets:
            print("targets against the floor (within 1.15 of it, ahead of both peers):")
            for label, value, ok in floor_targets:
                print(f"  {label:46} {value:>10.2f}  {'met' if ok else 'MISSED'}")
    finally:
        porch.send_signal(signal.SIGKILL)
        porch.wait()
        if nginx:
            stop_nginx(nginx)
        for p in (h2o, floor):
            if p:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
