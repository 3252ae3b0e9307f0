#!/bin/sh
# Builds the benchmark, makes a 100,000-record table and times each part with each
# library (koltdb4, then koltdb3), then counts the system calls of each part with
# strace -c -f (one part per run).
#   bench/run.sh [BUILD_DIR]        (default: build-bench beside the sources)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target koltdb_bench koltdb_bench3 bench_make_table >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_table" "$work/BENCH.DBF" 100000
run() { # program, part; then the strace summary of the same part on a fresh copy
  cp "$work/BENCH.DBF" "$work/RUN.DBF"
  printf '%s ' "$1"
  "$build/bench/$1" "$work/RUN.DBF" "$2"
  if command -v strace >/dev/null; then
    cp "$work/BENCH.DBF" "$work/RUN.DBF"
    strace -c -f -o "$work/$2.strace" "$build/bench/$1" "$work/RUN.DBF" "$2" >/dev/null
    sed -n '/^% time/,$p' "$work/$2.strace" | sed "s/^/  $1 $2: /"
  fi
}
for program in koltdb_bench koltdb_bench3; do
  for part in open pass goto append pass-locked goto-locked append-locked; do run $program $part; done
done
