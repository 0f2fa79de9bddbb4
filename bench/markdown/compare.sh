#!/usr/bin/env bash
# Times porch-md against cmark-gfm (tables, strikethrough, autolinks) and md4c on the same
# generated Markdown file and prints each converter's throughput (best of RUNS runs).
#
#   bench/markdown/compare.sh [BUILD_DIR] [MB]        realistic corpus of posts
#   PATHOLOGICAL=1 bench/markdown/compare.sh ...       also every pathological input at MB
set -euo pipefail

build=${1:-build}
mb=${2:-8}
runs=${RUNS:-5}
for tool in porch-md md_corpus; do
  if [ ! -x "$build/$tool" ]; then
    echo "compare.sh: $build/$tool is missing; build it first" >&2
    exit 1
  fi
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Best wall time in nanoseconds of `runs` runs of the command, input from $1.
best_ns() {
  local input=$1
  shift
  local best=0
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s%N)
    "$@" <"$input" >/dev/null
    e=$(date +%s%N)
    if [ "$best" -eq 0 ] || [ $((e - s)) -lt "$best" ]; then best=$((e - s)); fi
  done
  echo "$best"
}

report() {
  local input=$1 name=$2
  shift 2
  local ns size
  ns=$(best_ns "$input" "$@")
  size=$(stat -c %s "$input")
  awk -v n="$name" -v b="$size" -v t="$ns" \
    'BEGIN { printf "  %-10s %8.1f MB/s  %8.1f ms\n", n, b / 1048576 / (t / 1e9), t / 1e6 }'
}

compare() {
  local input=$1
  report "$input" porch-md "$build/porch-md"
  if command -v cmark-gfm >/dev/null; then
    report "$input" cmark-gfm cmark-gfm --extension table --extension strikethrough \
      --extension autolink
  fi
  if [ -x "$build/md4c_driver" ]; then report "$input" md4c "$build/md4c_driver"; fi
}

"$build/md_corpus" realistic "$mb" >"$dir/realistic.md"
echo "realistic corpus, $(stat -c %s "$dir/realistic.md") bytes:"
compare "$dir/realistic.md"

if [ "${PATHOLOGICAL:-0}" = 1 ]; then
  for name in $("$build/md_corpus" list); do
    "$build/md_corpus" "$name" "$mb" >"$dir/$name.md"
    echo "$name, $(stat -c %s "$dir/$name.md") bytes:"
    compare "$dir/$name.md"
  done
fi
