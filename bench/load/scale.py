#!/usr/bin/env python3
"""The whole-site workload: a site of many posts (100,000 by default), every page of it fetched
once, from porch just started (every page a miss) and from nginx serving the same pages as
files. Prints the time and CPU per request of both, porch's time to its first answer, and the
peak memory of both next to porch's budget of 1.2 x (post HTML + previews + the cached pages'
own bytes) + 16 MB, where a post page's own bytes are the page less the post's HTML it shares.

  bench/load/scale.py --porch build/porch --fetch build/fetch-all [--posts 100000]

The generated site is kept in --site (default: next to the porch binary) and reused while its
post count matches, since writing 100,000 posts takes longer than the whole measurement; the
nginx root of the fetched pages is kept beside it and overwritten at each run.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import load  # noqa: E402  (the shared helpers: ports, CPU time, nginx)


def ensure_site(site, posts):
    stamp = os.path.join(site, ".generated")
    want = f"posts={posts}\n"
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    shutil.rmtree(site, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(HERE, "gensite.py"), site, "--posts", str(posts)],
                   check=True)
    with open(stamp, "w") as f:
        f.write(want)


def set_port(site, port):
    path = os.path.join(site, "config.json")
    text = open(path).read()
    start = text.index('"LocalPort": "') + len('"LocalPort": "')
    end = text.index('"', start)
    with open(path, "w") as f:
        f.write(text[:start] + f":{port}" + text[end:])


def vm(pids, key):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def first_answer(port, proc, deadline):
    """Seconds until GET / is answered; polls the port, since nothing else says it is ready."""
    t0 = time.monotonic()
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("porch exited during start-up")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if s.recv(12).startswith(b"HTTP/1.1 200"):
                    return time.monotonic() - t0
        except OSError:
            time.sleep(0.002)
    raise RuntimeError("porch did not answer")


def fetch(args, port, paths, cpus, out=None):
    cmd = [args.fetch, str(port), paths, str(args.connections)] + ([out] if out else [])
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    res = subprocess.run(cmd, capture_output=True, text=True)
    for line in res.stdout.splitlines():
        if line.startswith("FETCH "):
            n, bad, secs, body = line.split()[1:]
            if res.returncode != 0:
                raise RuntimeError("fetch-all lost its connection: " + res.stderr)
            return {"requests": int(n), "bad": int(bad), "seconds": float(secs), "bytes": int(body)}
    raise RuntimeError("fetch-all printed no result: " + res.stdout + res.stderr)


def shared_html_bytes(root, links):
    """The post HTML inside the fetched post pages (the bench template puts it between
    "<article>" and "</article><time>"), and the previews made of it."""
    html = previews = 0
    for link in links:
        with open(os.path.join(root, link.lstrip("/")), "rb") as f:
            page = f.read()
        start = page.index(b"<article>") + len(b"<article>")
        n = page.rindex(b"</article><time>") - start
        html += n
        previews += n if n <= 500 else 503
    return html, previews


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--porch", required=True)
    ap.add_argument("--fetch", required=True)
    ap.add_argument("--posts", type=int, default=100000)
    ap.add_argument("--site", default="")
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-cpus", type=int, default=4,
                    help="CPUs for the servers; fetch-all runs on as many others")
    args = ap.parse_args()
    args.fetch = os.path.abspath(args.fetch)
    site = args.site or os.path.join(os.path.dirname(os.path.abspath(args.porch)),
                                     f"bench-site-{args.posts}")
    ensure_site(site, args.posts)

    cpus = sorted(os.sched_getaffinity(0))
    k = args.server_cpus
    server_cpus = client_cpus = None
    if len(cpus) >= 2 * k:
        server_cpus = ",".join(map(str, cpus[:k]))
        client_cpus = ",".join(map(str, cpus[k:2 * k]))
    workers = k if server_cpus else len(cpus)

    work = tempfile.mkdtemp(prefix="porch-scale-")
    names = sorted(n for n in os.listdir(os.path.join(site, "posts")) if n.endswith(".md"))
    links = ["/" + n.split("_", 1)[1] for n in names]
    pages = ["/"] + [f"/posts/{i}" for i in range((len(links) + 9) // 10)] + links
    paths = os.path.join(work, "paths.txt")
    with open(paths, "w") as f:
        f.write("\n".join(pages) + "\n")

    port, nginx_port = load.free_port(), load.free_port()
    set_port(site, port)
    env = dict(os.environ, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
               ALL_PROXY="http://127.0.0.1:9")
    cmd = [os.path.abspath(args.porch)]
    if server_cpus:
        cmd = ["taskset", "-c", server_cpus] + cmd
    # Kept beside the site and overwritten by each run: removing 110,000 files takes longer
    # than the whole measurement.
    root = site + "-nginx-root"
    porch = nginx = None
    starts, colds, ngs = [], [], []
    try:
        # Each round starts porch afresh (so every page is a miss), then fetches every page
        # from nginx; the first round also fills the nginx root with porch's bytes.
        for r in range(args.rounds):
            porch = subprocess.Popen(cmd, cwd=site, env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(work, "porch.stderr"), "w"),
                                     preexec_fn=load.raise_nofile)
            starts.append(first_answer(port, porch, time.monotonic() + 120))
            before = load.cpu_seconds([porch.pid])
            cold = fetch(args, port, paths, client_cpus)
            cold["cpu"] = (load.cpu_seconds([porch.pid]) - before) / cold["requests"] * 1e6
            colds.append(cold)
            if r == 0:
                porch_hwm = vm([porch.pid], "VmHWM")
                # Again, now every page cached; the bodies fill the nginx root.
                warm = fetch(args, port, paths, client_cpus, out=root)
            porch.kill()
            porch.wait()
            if r == 0:
                html, previews = shared_html_bytes(root, links)
                own = warm["bytes"] - html
                budget = 1.2 * (html + previews + own) + 16e6
                nginx = load.start_nginx(work, root, nginx_port, workers, server_cpus)
            pids = load.children(nginx.pid)
            before = load.cpu_seconds(pids)
            ng = fetch(args, nginx_port, paths, client_cpus)
            ng["cpu"] = (load.cpu_seconds(pids) - before) / ng["requests"] * 1e6
            ngs.append(ng)
        nginx_hwm = vm(load.children(nginx.pid), "VmHWM")
    finally:
        if porch and porch.poll() is None:
            porch.kill()
            porch.wait()
        if nginx:
            load.stop_nginx(nginx)
        shutil.rmtree(work, ignore_errors=True)

    def med(runs):
        out = {k: load.median([r[k] for r in runs]) for k in ("seconds", "cpu")}
        out["bad"] = sum(r["bad"] for r in runs)
        return out

    cold, ng, first_s = med(colds), med(ngs), load.median(starts)
    print(f"# {len(links)} posts, {len(pages)} pages ({warm['bytes'] / 1e6:.0f} MB), "
          f"servers on CPUs {server_cpus or 'all'} ({workers} nginx workers), fetch-all on "
          f"{client_cpus or 'all'} with {args.connections} connections, medians of "
          f"{args.rounds} rounds")
    print(f"{'every page once':28} {'seconds':>8} {'us/req CPU':>10} {'non-200':>7}")
    for label, r, runs in (("porch, just started", cold, colds),
                           ("nginx, pages as files", ng, ngs)):
        each = " ".join(f"{x['seconds']:.2f}" for x in runs)
        print(f"{label:28} {r['seconds']:8.2f} {r['cpu']:10.1f} {r['bad']:7d}   rounds: {each}")
    ratio = cold["seconds"] / ng["seconds"]
    print(f"{'ratio porch/nginx':28} {ratio:8.2f} {cold['cpu'] / max(ng['cpu'], 1e-9):10.2f}")
    print(f"porch first answer after start  {first_s * 1000:8.0f} ms")
    print(f"post HTML {html / 1e6:.1f} MB, previews {previews / 1e6:.1f} MB, "
          f"cached pages' own bytes {own / 1e6:.1f} MB")
    print(f"peak memory porch (VmHWM)       {porch_hwm / 1e6:8.1f} MB   budget {budget / 1e6:.1f} MB")
    print(f"peak memory nginx (VmHWM, all)  {nginx_hwm / 1e6:8.1f} MB")
    print("targets:")
    for label, value, ok in (
            ("every page once, porch/nginx <= 1.5", f"{ratio:.2f}", ratio <= 1.5),
            ("peak memory within budget", f"{porch_hwm / 1e6:.0f} MB", porch_hwm <= budget),
            ("no failed answers", str(cold["bad"] + ng["bad"]), cold["bad"] + ng["bad"] == 0)):
        print(f"  {label:46} {value:>22}  {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
