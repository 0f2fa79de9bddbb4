#!/usr/bin/env python3
"""Generates a porch site for benchmarks: N posts of realistic Markdown (~5 KB each by default),
templates with a shared layout, and a 100 KB asset."""
import argparse
import json
import os
import random

WORDS = ("the quick brown fox jumps over a lazy dog while porch serves pages from memory "
         "markdown template cache request server static asset index post link preview "
         "latency throughput kernel socket buffer thread queue page render escape").split()


def sentence(rng, n=None):
    n = n or rng.randint(6, 16)
    words = [rng.choice(WORDS) for _ in range(n)]
    words[0] = words[0].capitalize()
    return " ".join(words) + rng.choice([".", ".", ".", "!", "?"])


def paragraph(rng):
    parts = []
    for _ in range(rng.randint(3, 6)):
        s = sentence(rng)
        r = rng.random()
        if r < 0.15:
            s = s.replace(" ", " *emphasis* ", 1)
        elif r < 0.3:
            s = s.replace(" ", " **strong** ", 1)
        elif r < 0.4:
            s += ' "Quoted," she said -- it\'s fine...'
        elif r < 0.5:
            s += " See [the docs](https://example.org/docs) or `inline_code()`."
        elif r < 0.55:
            s += " About 1/2 of it costs $x^2 + y^2$ units."
        parts.append(s)
    return " ".join(parts)


def post_markdown(rng, i, target=5000):
    out = [f"# Post number {i} {{#post-{i}}}\n"]
    size = len(out[0])
    while size < target:
        r = rng.random()
        if r < 0.55:
            block = paragraph(rng) + "\n"
        elif r < 0.65:
            block = "## " + sentence(rng, 4).rstrip(".!?") + "\n"
        elif r < 0.75:
            block = "".join(f"- {sentence(rng, 5)}\n" for _ in range(rng.randint(3, 6)))
        elif r < 0.82:
            block = "```go\nfunc main() {\n\tfmt.Println(\"hello\")\n}\n```\n"
        elif r < 0.88:
            block = ("| name | value | note |\n|:-----|------:|:----:|\n" +
                     "".join(f"| n{k} | {k * 7} | {rng.choice(WORDS)} |\n" for k in range(4)) +
                     "Table: A small table\n")
        elif r < 0.94:
            block = "> " + paragraph(rng) + "\n"
        else:
            block = "Term\n: " + sentence(rng) + "\n"
        out.append(block + "\n")
        size += len(block) + 1
    return "".join(out)


LAYOUT = """{{define "head"}}<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{{.title}}</title>
<link rel="stylesheet" href="/static/site.css?v={{.version}}"></head><body>
<header><a href="/">bench site</a> <a href="/posts/0">posts</a></header>{{end}}
{{define "foot"}}<footer>rendered at {{.renderingTimestamp}}</footer></body></html>{{end}}
"""

MAIN = """{{template "head" .}}<main><h1>Welcome</h1><p>Now playing: <span id="np">?</span></p></main>{{template "foot" .}}"""
# With --main-posts N: the main page also shows the N newest posts with their previews.
MAIN_RECENT = """{{template "head" .}}<main><h1>Welcome</h1><p>Now playing: <span id="np">?</span></p>
{{range recent %d}}<article><a href="{{.Link}}">{{title .Data}}</a>
<div class="preview">{{.Preview}}</div></article>
{{end}}</main>{{template "foot" .}}"""
POSTS = """{{template "head" .}}<main>{{range .posts}}<article><a href="{{.Link}}">{{.Link}}</a>
<div class="preview">{{.Preview}}</div><time>{{.Timestamp}}</time></article>
{{end}}<nav>{{.pagi}}</nav></main>{{template "foot" .}}"""
POST = """{{template "head" .}}<main><article>{{.data}}</article><time>{{.modTimestamp}}</time></main>{{template "foot" .}}"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--posts", type=int, default=100)
    ap.add_argument("--port", type=int, default=18080)
    ap.add_argument("--post-bytes", type=int, default=5000, help="Markdown bytes per post")
    ap.add_argument("--main-posts", type=int, default=0,
                    help="newest posts listed with their previews on the main page")
    args = ap.parse_args()
    rng = random.Random(42)
    os.makedirs(os.path.join(args.dir, "posts"), exist_ok=True)
    os.makedirs(os.path.join(args.dir, "templates"), exist_ok=True)
    os.makedirs(os.path.join(args.dir, "static"), exist_ok=True)
    cfg = {
        "PostsDir": "posts", "PostsMaxCountOnPage": 10, "AssetsDir": "/static/",
        "TemplatesDir": "templates", "TemplatesExt": ".gohtml",
        "LocalIP": "127.0.0.1", "LocalPort": f":{args.port}", "ServerIP": "", "ServerPort": "",
        "ServerDomain": "bench.example", "Port": "", "LastFMUsername": "bench",
        "LastFMToken": "bench-token", "LastFMUpdateInterval": 3600,
    }
    with open(os.path.join(args.dir, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    main_page = MAIN_RECENT % args.main_posts if args.main_posts else MAIN
    for name, text in (("layout.gohtml", LAYOUT), ("main.gohtml", main_page),
                       ("posts.gohtml", POSTS), ("post.gohtml", POST)):
        with open(os.path.join(args.dir, "templates", name), "w") as f:
            f.write(text)
    for i in range(args.posts):
        with open(os.path.join(args.dir, "posts", f"{1700000000 + i}_post-{i:05d}.md"), "w") as f:
            f.write(post_markdown(rng, i, args.post_bytes))
    with open(os.path.join(args.dir, "static", "site.css"), "w") as f:
        f.write("body{font-family:sans-serif;max-width:40em;margin:auto}\n")
    with open(os.path.join(args.dir, "static", "asset.bin"), "wb") as f:
        f.write(rng.randbytes(100 * 1024))


if __name__ == "__main__":
    main()
