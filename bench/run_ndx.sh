#!/bin/sh
# Builds the NDX benchmark, makes a 1,000,000-record table with three indexes and times
# each part, then counts the system calls of each part with strace -c -f.
#   bench/run_ndx.sh [BUILD_DIR] [RECORDS]     (default: build-bench, 1000000)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
records=${2:-1000000}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target ndx_bench bench_make_ndx >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/base" "$work/run"
"$build/bench/bench_make_ndx" "$work/base" "$records"
run() { # part, then the strace summary of the same part on fresh copies
  cp "$work"/base/* "$work/run/"
  "$build/bench/ndx_bench" "$work/run" "$1"
  if command -v strace >/dev/null; then
    cp "$work"/base/* "$work/run/"
    strace -c -f -o "$work/$1.strace" "$build/bench/ndx_bench" "$work/run" "$1" >/dev/null
    sed -n '/^% time/,$p' "$work/$1.strace" | sed "s/^/  $1: /"
  fi
}
for part in open seek pass recpass append rewrite seek-locked pass-locked append-locked; do run $part; done
