#!/bin/sh
# Builds the benchmark, makes a 100,000-record table and times each part with each
# library (koltdb4, then koltdb3) and the indexed parts with koltdb4, then counts the
# system calls of each part with strace -c -f (one part per run).
#   bench/run.sh [BUILD_DIR]        (default: build-bench beside the sources)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target koltdb_bench koltdb_bench3 bench_make_table bench_make_indexed >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_table" "$work/BENCH.DBF" 100000
"$build/bench/bench_make_indexed" "$work/INDEXED.DBF" 100000
fresh() { # table: a fresh copy of it (with its index) as RUN
  rm -f "$work/RUN.MDX"
  cp "$work/$1.DBF" "$work/RUN.DBF"
  if [ -f "$work/$1.MDX" ]; then cp "$work/$1.MDX" "$work/RUN.MDX"; fi
}
run() { # program, table, part; then the strace summary of the same part on a fresh copy
  fresh "$2"
  printf '%s ' "$1"
  "$build/bench/$1" "$work/RUN.DBF" "$3"
  if command -v strace >/dev/null; then
    fresh "$2"
    strace -c -f -o "$work/$3.strace" "$build/bench/$1" "$work/RUN.DBF" "$3" >/dev/null
    sed -n '/^% time/,$p' "$work/$3.strace" | sed "s/^/  $1 $2 $3: /"
  fi
}
for program in koltdb_bench koltdb_bench3; do
  for part in open pass goto append pass-locked goto-locked append-locked; do run $program BENCH $part; done
done
for part in open seek tagpass append; do run koltdb_bench INDEXED $part; done
