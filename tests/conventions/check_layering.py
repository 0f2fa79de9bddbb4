#!/usr/bin/env python3
"""The layers of the tree hold: nothing under lib/ includes anything of src/ (the libraries
stand on their own); Boost headers appear only in lib/http's server sources (the rest of the
code sees porch's own small types and compiles without Beast); src/mvc/models includes nothing
of src/mvc/controllers. Lists every include that breaks a rule and exits 1 if there is any.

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
