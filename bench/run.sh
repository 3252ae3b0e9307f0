#!/bin/sh
# Builds the benchmark, makes a 100,000-record table and times each part, then counts
# the system calls of each part with strace -c -f (one part per run).
#   bench/run.sh [BUILD_DIR]        (default: build-bench beside the sources)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target koltdb_bench bench_make_table >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_table" "$work/BENCH.DBF" 100000
run() { # part, then the strace summary of the same part on a fresh copy
  cp "$work/BENCH.DBF" "$work/RUN.DBF"
  "$build/bench/koltdb_bench" "$work/RUN.DBF" "$1"
  if command -v strace >/dev/null; then
    cp "$work/BENCH.DBF" "$work/RUN.DBF"
    strace -c -f -o "$work/$1.strace" "$build/bench/koltdb_bench" "$work/RUN.DBF" "$1" >/dev/null
    sed -n '/^% time/,$p' "$work/$1.strace" | sed "s/^/  $1: /"
  fi
}
for part in open pass goto append pass-locked goto-locked append-locked; do run $part; done
