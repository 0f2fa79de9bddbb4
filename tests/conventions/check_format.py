#!/usr/bin/env python3
"""Every C++ file of the tree is formatted as .clang-format says: lists the files that
clang-format would change and exits 1 if there is any. With --fix, formats them in place
(`make format`).

The files are those git tracks (or, outside a git checkout, those found under the tree), by
extension, plus the headers without one under fuzz/compat."""

import argparse
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXTENSIONS = (".cpp", ".h", ".cc", ".hpp")
# Stand-ins for standard headers, named as the headers they replace.
BARE_HEADER_DIRS = ("fuzz/compat/",)
SKIP_DIRS = (".git", "build")


def tracked_files():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                             check=True).stdout
        return [p for p in out.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for d, dirs, files in os.walk(ROOT):
            dirs[:] = [x for x in dirs if not x.startswith(SKIP_DIRS)]
            found += [os.path.relpath(os.path.join(d, f), ROOT) for f in files]
        return found


def cpp_files(paths):
    return sorted(p for p in paths
                  if p.endswith(EXTENSIONS) or
                  (p.startswith(BARE_HEADER_DIRS) and "." not in os.path.basename(p)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--fix", action="store_true", help="format the files in place")
    ap.add_argument("--clang-format", default=os.environ.get("CLANG_FORMAT", "clang-format"))
    args = ap.parse_args()
    if not shutil.which(args.clang_format):
        print("%s is not installed (scripts/install-deps installs it)" % args.clang_format)
        return 1
    files = [p for p in cpp_files(tracked_files()) if os.path.exists(os.path.join(ROOT, p))]
    if not files:
        print("no C++ files found under " + ROOT)
        return 1
    if args.fix:
        subprocess.run([args.clang_format, "-i", "--style=file"] + files, cwd=ROOT, check=True)
        return 0
    drifted = []
    for p in files:
        r = subprocess.run([args.clang_format, "--dry-run", "-Werror", "--style=file", p],
                           cwd=ROOT, capture_output=True, text=True)
        if r.returncode != 0:
            drifted.append(p)
            print(r.stderr[:2000], end="")
    for p in drifted:
        print("not formatted: " + p)
    if drifted:
        print("%d of %d files differ from clang-format's output: run `make format`" %
              (len(drifted), len(files)))
        return 1
    print("%d C++ files formatted" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
