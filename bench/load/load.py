#!/usr/bin/env python3
"""Load comparison: porch against nginx serving the very bytes porch serves.

Generates a site, starts porch in it, fetches the pages porch renders into an nginx root, starts
nginx on that root, and runs wrk against both in turns (porch, nginx, porch, nginx), after one
uncounted second of each workload against each server. Prints
requests/s, p50, p99, CPU time per request and the porch/nginx ratios.

  bench/load/load.py --porch build/porch [--floor build/floor-server] [--duration 10] [--rounds 3]
                     [--pin]

With --floor, the page and asset workloads (W1-W3) also run against floor-server on the same
files: a server that does nothing per request but read it and write an answer made in advance,
so its line shows what the kernel alone costs, the least any server could spend.

CPU time per request (server CPU seconds / requests, from /proc) is the steadiest figure on a
shared machine; req/s and the latency percentiles move with whatever else the machine runs, so
each figure is the median of --rounds runs taken in turns.
"""
import argparse
import gzip
import http.client
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

WRK_REPORT = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %.6f %.1f %.1f %d\n", summary.requests,
    summary.duration / 1e6, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
"""

WRK_ROTATE = r"""
local paths = {}
local n = 0
for line in io.lines("%s") do n = n + 1; paths[n] = line end
-- Each request made once per thread, so that the client spends no time building them: wrk's
-- own request() is called for every request, and formatting there made wrk the bound.
local requests = {}
init = function(args)
  for k = 1, n do requests[k] = wrk.format("GET", paths[k]) end
end
local i = 0
request = function()
  i = i %% n + 1
  return requests[i]
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def fetch(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def cpu_seconds(pids):
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total


def children(pid):
    out = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_nginx(work, root, port, workers, cpus=None, gzip_static=False):
    """nginx serving root as files on port, its access log on and sendfile on; waits for it.

    With gzip_static, a client that takes gzip gets a file's stored .gz form where there is one.
    """
    conf = os.path.join(work, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    gzip = "  gzip_static on; gzip_vary on;\n" if gzip_static else ""
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx.error.log;
worker_rlimit_nofile 65536;
events {{ worker_connections 8192; }}
http {{
  access_log {work}/nginx.access.log;
  sendfile on; tcp_nopush on; keepalive_timeout 65; keepalive_requests 1000000;
{gzip}  default_type text/html;
  types {{ text/html html md; application/octet-stream bin; }}
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  server {{ listen 127.0.0.1:{port}; root {root}; index index.html; }}
}}
""")
    cmd = ["nginx", "-p", work, "-c", conf]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    nginx = subprocess.Popen(cmd, preexec_fn=raise_nofile)
    if not wait_port(port):
        nginx.kill()
        raise RuntimeError("nginx did not start")
    time.sleep(0.5)  # every worker up, not just the first to accept
    return nginx


def stop_nginx(nginx):
    nginx.send_signal(signal.SIGQUIT)
    try:
        nginx.wait(timeout=10)
    except subprocess.TimeoutExpired:
        nginx.kill()


def run_wrk(args, port, path, conns, script, pin_cpus, headers=(), duration=None):
    threads = max(1, min(conns, args.wrk_threads))
    cmd = ["wrk", "--latency", "-t", str(threads), "-c", str(conns), "-d",
           f"{duration or args.duration}s",
           "-s", script, f"http://127.0.0.1:{port}{path}"]
    for h in headers:
        cmd[1:1] = ["-H", h]
    if pin_cpus:
        cmd = ["taskset", "-c", pin_cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=raise_nofile).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            req, dur, p50, p99, errs = line.split()[1:]
            return {"rps": int(req) / float(dur), "p50": float(p50), "p99": float(p99),
                    "errors": int(errs), "requests": int(req)}
    raise RuntimeError("wrk printed no result:\n" + out)


def median(values):
    v = sorted(values)
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def print_targets(summary, pinned):
    """One line per target: the figure reached and whether it is met. The rates are compared
    only with the servers pinned, where the server and not wrk is the bound."""
    lines = []

    def check(label, value, ok):
        lines.append(f"  {label:46} {value:>22}  {'met' if ok else 'MISSED'}")

    def ratios(key):
        p, n = summary[key]["porch"], summary[key]["nginx"]
        return p["rps"] / n["rps"], p["cpu"] / max(n["cpu"], 1e-9)

    for key, rps_target, cpu_target in (("W1 main page", 2.0, 0.5), ("W2 100 posts", 2.0, 0.5),
                                        ("W3 100 KB asset", 1.2, 0.8)):
        if key not in summary:
            continue
        rps, cpu = ratios(key)
        if pinned:
            check(f"{key[:2]} req/s porch/nginx >= {rps_target}", f"{rps:.2f}", rps >= rps_target)
        check(f"{key[:2]} CPU per request porch/nginx <= {cpu_target}", f"{cpu:.2f}",
              cpu <= cpu_target)
    c512 = summary.get("W4 main page c=512")
    if c512:
        errors = c512["porch"]["errors"]
        check("W4 porch errors at 512 connections", str(errors), errors == 0)
        rps = c512["porch"]["rps"] / c512["nginx"]["rps"]
        check("W4 req/s porch/nginx at 512 connections >= 1", f"{rps:.2f}", rps >= 1.0)
    # A compressed hit against the plain hit of the same pages: it only picks another form.
    for what, plain, packed in (("main page", "W1 main page", "W5 main page br,gzip"),
                                ("100 posts", "W2 100 posts", "W5 100 posts br,gzip")):
        if plain in summary and packed in summary:
            cpu = summary[packed]["porch"]["cpu"] / max(summary[plain]["porch"]["cpu"], 1e-9)
            check(f"W5 porch CPU per request br/plain, {what} <= 1", f"{cpu:.2f}", cpu <= 1.0)
    if lines:
        print("targets:")
        print("\n".join(lines))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--porch", required=True)
    ap.add_argument("--floor", help="floor-server binary: the kernel's floor beside W1-W3")
    ap.add_argument("--posts", type=int, default=200)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--threads", type=int, default=0, help="nginx workers (default: CPUs porch may use)")
    ap.add_argument("--wrk-threads", type=int, default=8,
                    help="wrk threads; enough that the client does not limit the faster server")
    ap.add_argument("--pin", action="store_true",
                    help="servers on the first 2 CPUs, wrk on the next --wrk-threads ones")
    ap.add_argument("--workloads", default="W1,W2,W3,W4,W5")
    ap.add_argument("--rounds", type=int, default=3,
                    help="runs of each server per workload, in turns; medians are reported")
    args = ap.parse_args()

    porch_bin = os.path.abspath(args.porch)
    work = tempfile.mkdtemp(prefix="porch-load-")
    site = os.path.join(work, "site")
    porch_port, nginx_port, floor_port = free_port(), free_port(), free_port()
    # A main page of about 10 KB (the newest posts with their previews) and post pages of about
    # 20 KB.
    subprocess.run([sys.executable, os.path.join(HERE, "gensite.py"), site, "--posts",
                    str(args.posts), "--port", str(porch_port), "--post-bytes", "15000",
                    "--main-posts", "16"], check=True)

    server_cpus = wrk_cpus = None
    cpus = sorted(os.sched_getaffinity(0))
    ncpu = len(cpus)
    if args.pin:
        if ncpu < 3:
            raise SystemExit("--pin needs at least 3 CPUs")
        # Two CPUs for the servers (porch sizes its threads from its affinity mask, nginx gets
        # as many workers); wrk on the next ones, so the client is not what limits the faster
        # server.
        server_cpus = ",".join(str(c) for c in cpus[:2])
        wrk_cpus = ",".join(str(c) for c in cpus[2:2 + args.wrk_threads])
    workers = args.threads or (2 if args.pin else ncpu)

    env = dict(os.environ, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
               ALL_PROXY="http://127.0.0.1:9")
    porch_cmd = [porch_bin] if not server_cpus else ["taskset", "-c", server_cpus, porch_bin]
    porch_log = open(os.path.join(work, "porch.stderr"), "w")
    porch_out = open(os.path.join(work, "porch.stdout"), "w")
    porch = subprocess.Popen(porch_cmd, cwd=site, env=env, stderr=porch_log, stdout=porch_out,
                             preexec_fn=raise_nofile)
    nginx = floor = None
    try:
        if not wait_port(porch_port):
            raise RuntimeError("porch did not start; see " + porch_log.name)
        # The nginx root holds the very bytes porch serves.
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "posts"))
        os.makedirs(os.path.join(root, "static"))
        status, body = fetch(porch_port, "/")
        open(os.path.join(root, "index.html"), "wb").write(body)
        # nginx's stored gzip form of the main page (its Debian build has no brotli module), for
        # the compressed workload; porch compresses its own pages once when it stores them.
        open(os.path.join(root, "index.html.gz"), "wb").write(gzip.compress(body, 9))
        links = sorted(p for p in os.listdir(os.path.join(site, "posts")))[:100]
        paths = ["/" + name.split("_", 1)[1] for name in links]
        for p in paths:
            status, body = fetch(porch_port, p)
            assert status == 200, (p, status)
            open(os.path.join(root, p.lstrip("/")), "wb").write(body)
            open(os.path.join(root, p.lstrip("/") + ".gz"), "wb").write(gzip.compress(body, 9))
        shutil.copy(os.path.join(site, "static", "asset.bin"), os.path.join(root, "static"))
        with open(os.path.join(work, "paths.txt"), "w") as f:
            f.write("\n".join(paths) + "\n")

        nginx = start_nginx(work, root, nginx_port, workers, server_cpus, gzip_static=True)
        if args.floor:
            cmd = [os.path.abspath(args.floor), str(floor_port), root, str(workers)]
            if server_cpus:
                cmd = ["taskset", "-c", server_cpus] + cmd
            floor = subprocess.Popen(cmd, preexec_fn=raise_nofile)
            if not wait_port(floor_port):
                raise RuntimeError("floor-server did not start")

        report = os.path.join(work, "report.lua")
        open(report, "w").write(WRK_REPORT)
        rotate = os.path.join(work, "rotate.lua")
        open(rotate, "w").write(WRK_ROTATE % os.path.join(work, "paths.txt") + WRK_REPORT)

        plan = []
        wl = args.workloads.split(",")
        compressed = ["Accept-Encoding: br, gzip"]
        if "W1" in wl: plan.append(("W1 main page", "/", 64, report, []))
        if "W2" in wl: plan.append(("W2 100 posts", "/", 64, rotate, []))
        if "W3" in wl: plan.append(("W3 100 KB asset", "/static/asset.bin", 64, report, []))
        if "W4" in wl:
            for c in (1, 64, 512):
                plan.append((f"W4 main page c={c}", "/", c, report, []))
        # porch sends its brotli forms, nginx its stored gzip forms.
        if "W5" in wl:
            plan.append(("W5 main page br,gzip", "/", 64, report, compressed))
            plan.append(("W5 100 posts br,gzip", "/", 64, rotate, compressed))

        print(f"# {ncpu} CPUs visible, servers pinned to {server_cpus or 'all'}, "
              f"porch threads and nginx workers {workers}, wrk on {wrk_cpus or 'all'}, "
              f"{args.duration}s per run, {args.rounds} rounds in turns, medians")
        if floor:
            print("# ratio: porch/nginx; fl/ngx: floor-server (the kernel's floor, as many threads) "
                  "/nginx")
        print(f"{'workload':22} {'server':6} {'req/s':>10} {'p50 us':>9} {'p99 us':>9} "
              f"{'cpu us/req':>10} {'errors':>6}")
        summary = {}
        for name, path, conns, script, headers in plan:
            servers = [("porch", porch_port, lambda: [porch.pid]),
                       ("nginx", nginx_port, lambda: children(nginx.pid))]
            if floor and name[:2] in ("W1", "W2", "W3"):
                servers.append(("floor", floor_port, lambda: [floor.pid]))
            results = {server: [] for server, _, _ in servers}
            # One second of the same load first, not counted, for each server: the first run of
            # a workload otherwise also pays for what the first requests do once (compressed
            # forms made, buffers grown, caches filled) and for waking the machine up.
            for _, port, _ in servers:
                run_wrk(args, port, path, conns, script, wrk_cpus, headers, duration=1)
            for _ in range(args.rounds):
                for server, port, pids in servers:
                    before = cpu_seconds(pids())
                    r = run_wrk(args, port, path, conns, script, wrk_cpus, headers)
                    r["cpu"] = (cpu_seconds(pids()) - before) / max(1, r["requests"]) * 1e6
                    results[server].append(r)
            for server in results:
                runs = results[server]
                med = {k: median([r[k] for r in runs]) for k in ("rps", "p50", "p99", "cpu")}
                med["errors"] = sum(r["errors"] for r in runs)
                results[server] = med
                print(f"{name:22} {server:6} {med['rps']:10.0f} {med['p50']:9.0f} "
                      f"{med['p99']:9.0f} {med['cpu']:10.2f} {med['errors']:6d}")
            n = results["nginx"]
            for label, server in (("ratio", "porch"), ("fl/ngx", "floor")):
                if server in results:
                    m = results[server]
                    print(f"{'':22} {label:6} {m['rps'] / n['rps']:10.2f} "
                          f"{m['p50'] / max(n['p50'], 1):9.2f} {m['p99'] / max(n['p99'], 1):9.2f} "
                          f"{m['cpu'] / max(n['cpu'], 1e-9):10.2f}")
            summary[name] = results
            sys.stdout.flush()
        print_targets(summary, bool(server_cpus))
    finally:
        porch.send_signal(signal.SIGKILL)
        porch.wait()
        if floor:
            floor.kill()
            floor.wait()
        if nginx:
            stop_nginx(nginx)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
