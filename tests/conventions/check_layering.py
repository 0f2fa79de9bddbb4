#!/usr/bin/env python3
"""The layers of the tree hold: nothing under lib/ includes anything of src/ (the libraries
stand on their own); Boost headers appear only in lib/http's server sources (the rest of the
code sees porch's own small types and compiles without Beast); src/mvc/models includes nothing
of src/mvc/controllers; the template engine's stages (a header and its source each) include each
other in one direction only, with no cycle. Lists every include that breaks a rule and exits 1
if there is any.

    check_layering.py [--root DIR]"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
SOURCES = (".cpp", ".h", ".cc", ".hpp")


def includes(path):
    """(line number, delimiter, included name) of every #include of a file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in INCLUDE.finditer(text):
        yield text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2)


def resolve(root, path, name):
    """The file a quoted include names, as a path relative to root: beside the including file
    first, then under lib/ and src/ (the include paths of the build); None when none exists."""
    here = os.path.dirname(path)
    for base in (here, os.path.join(root, "lib"), os.path.join(root, "src")):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return os.path.relpath(candidate, root)
    return None


def is_server_source(rel):
    return (rel.startswith("lib/http/") and os.path.basename(rel).startswith("server") and
            rel.endswith(".cpp") and not rel.endswith("_test.cpp"))


def breaks(root):
    """Every include that breaks a rule, as "file:line: message"."""
    found = []
    for top in ("lib", "src"):
        for d, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith(SOURCES):
                    continue
                path = os.path.join(d, f)
                rel = os.path.relpath(path, root)
                for line, delim, name in includes(path):
                    where = "%s:%d: #include %s%s%s" % (rel, line, delim, name,
                                                        '"' if delim == '"' else ">")
                    if delim == "<" and name.startswith("boost/") and not is_server_source(rel):
                        found.append(where + ": Boost outside lib/http's server sources")
                    if delim != '"':
                        continue
                    target = resolve(root, path, name)
                    if target is None:
                        continue
                    if rel.startswith("lib/") and target.startswith("src/"):
                        found.append(where + ": a library includes the application")
                    if (rel.startswith("src/mvc/models/") and
                            target.startswith("src/mvc/controllers/")):
                        found.append(where + ": a model includes a controller")
    for folder in LAYERED:
        found.extend(module_cycles(root, folder))
    return found


# Libraries whose files are stages that must stand in layers: the module of a file is its name
# without the ending (html.h and html.cpp are the module html; a test is no module).
LAYERED = ("lib/htmltemplate",)


def module_cycles(root, folder):
    """One include of each include cycle among the modules of `folder`, as "file:line: message"
    (the include that closes the cycle through the first module of the cycle by name)."""
    edges = {}  # module -> {module it includes: the first include that does it}
    top = os.path.join(root, folder)
    if not os.path.isdir(top):
        return []
    for f in sorted(os.listdir(top)):
        stem, ext = os.path.splitext(f)
        if ext not in SOURCES or stem.endswith("_test"):
            continue
        path = os.path.join(top, f)
        rel = os.path.relpath(path, root)
        out = edges.setdefault(stem, {})
        for line, delim, name in includes(path):
            target = resolve(root, path, name) if delim == '"' else None
            if target is None or os.path.dirname(target) != folder:
                continue
            other = os.path.splitext(os.path.basename(target))[0]
            if other != stem and other not in out:
                out[other] = "%s:%d: #include \"%s\"" % (rel, line, name)
    found = []
    seen = set()
    for start in sorted(edges):
        if start in seen:
            continue
        # The shortest way back to `start`, by breadth first search.
        back = {start: None}
        queue = [start]
        closing = None
        while queue and closing is None:
            nxt = []
            for m in queue:
                for o in sorted(edges.get(m, {})):
                    if o == start:
                        closing = m
                        break
                    if o not in back:
                        back[o] = m
                        nxt.append(o)
                if closing is not None:
                    break
            queue = nxt
        if closing is None:
            continue
        cycle = [closing]
        while back[cycle[-1]] is not None:
            cycle.append(back[cycle[-1]])
        cycle.reverse()
        seen.update(cycle)
        found.append("%s: an include cycle: %s" %
                     (edges[closing][start], " -> ".join(cycle + [start])))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=ROOT)
    args = ap.parse_args()
    found = breaks(args.root)
    for b in found:
        print(b)
    if found:
        print("%d includes break the layering" % len(found))
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
