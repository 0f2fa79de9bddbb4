#!/usr/bin/env python3
"""Start-up and memory: time from process start to the first answered request with many posts,
against cmark-gfm converting the same Markdown as one file; then the peak resident memory after
every page has been requested once in each form, next to the bytes of post HTML, previews and
cached pages (with their compressed forms).

  bench/load/startup.py --porch build/porch --porch-md build/porch-md [--posts 10000]
"""
import argparse
import concurrent.futures
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    return r.status, r.read()


def stored_bytes(conn, path):
    """Requests a page in each of its forms (the first request renders and compresses it) and
    returns the bytes porch keeps for it: the page and its brotli and gzip forms."""
    total = 0
    for coding in (None, "br", "gzip"):
        conn.request("GET", path, headers={"Accept-Encoding": coding or "identity"})
        r = conn.getresponse()
        body = r.read()
        if r.getheader("Content-Encoding") == coding:  # a form not smaller is not kept
            total += len(body)
    return total


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--porch", required=True)
    ap.add_argument("--porch-md", required=True)
    ap.add_argument("--posts", type=int, default=10000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="porch-startup-")
    site = os.path.join(work, "site")
    port = free_port()
    subprocess.run([sys.executable, os.path.join(HERE, "gensite.py"), site, "--posts",
                    str(args.posts), "--port", str(port)], check=True)
    posts_dir = os.path.join(site, "posts")
    names = sorted(os.listdir(posts_dir))
    all_md = os.path.join(work, "all.md")
    with open(all_md, "wb") as out:
        for n in names:
            with open(os.path.join(posts_dir, n), "rb") as f:
                out.write(f.read())
                out.write(b"\n")
    md_bytes = os.path.getsize(all_md)

    t0 = time.monotonic()
    subprocess.run(["cmark-gfm", "--extension", "table", "--extension", "strikethrough",
                    "--extension", "autolink", all_md], stdout=subprocess.DEVNULL, check=True)
    cmark_s = time.monotonic() - t0

    env = dict(os.environ, https_proxy="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9",
               ALL_PROXY="http://127.0.0.1:9")
    t0 = time.monotonic()
    porch = subprocess.Popen([os.path.abspath(args.porch)], cwd=site, env=env,
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "err"), "w"))
    try:
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                status, _ = get(conn, "/")
                break
            except OSError:
                if porch.poll() is not None:
                    raise RuntimeError("porch exited: " + open(os.path.join(work, "err")).read())
                time.sleep(0.001)
        first_s = time.monotonic() - t0

        html_bytes = preview_bytes = 0
        porch_md = os.path.abspath(args.porch_md)

        def convert(n):
            with open(os.path.join(posts_dir, n), "rb") as f:
                return subprocess.run([porch_md], input=f.read(), capture_output=True).stdout

        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            for html in pool.map(convert, names):
                html_bytes += len(html)
                preview_bytes += min(len(html), 503)
        pages = ["/"] + [f"/posts/{i}" for i in range((len(names) + 9) // 10)]
        pages += ["/" + n.split("_", 1)[1] for n in names]
        # Every page in every form, one request at a time as before (storing a page now also
        # compresses it, about 10 ms for a 7 KB page; requests in parallel would add the
        # compressors' working memory of each server thread to the peak).
        cached = sum(stored_bytes(conn, p) for p in pages)
        hwm = vm(porch.pid, "VmHWM")
        rss = vm(porch.pid, "VmRSS")
    finally:
        porch.kill()
        porch.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"posts {len(names)}, Markdown {md_bytes / 1e6:.1f} MB")
    print(f"cmark-gfm one file      {cmark_s * 1000:8.0f} ms")
    print(f"porch first answer      {first_s * 1000:8.0f} ms   ratio {first_s / cmark_s:.2f} (target <= 0.20)")
    print(f"cached pages            {cached / 1e6:8.1f} MB over {len(pages)} pages")
    if html_bytes:
        budget = 1.2 * (html_bytes + preview_bytes + cached) + 16e6
        print(f"post HTML + previews    {(html_bytes + preview_bytes) / 1e6:8.1f} MB")
        print(f"peak RSS (VmHWM)        {hwm / 1e6:8.1f} MB   budget {budget / 1e6:.1f} MB")
    else:
        # Post HTML is most of every post page; estimate it from the cached post pages.
        print(f"peak RSS (VmHWM)        {hwm / 1e6:8.1f} MB   (RSS now {rss / 1e6:.1f} MB)")
        print(f"budget 1.2 x (2 x cached) + 16 MB = {(1.2 * 2 * cached + 16e6) / 1e6:.1f} MB (upper estimate)")


if __name__ == "__main__":
    main()
