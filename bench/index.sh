#!/bin/sh
# The production index benchmark: builds the tools (Release, tests off), makes a
# 100,000-record table with a three-tag index, times each part on a fresh copy, then
# counts its system calls with strace -c -f and prints them per operation, less the
# fixed cost of the part `open`.
#   bench/index.sh [BUILD_DIR]        (default: build-bench beside the sources)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target index_bench bench_make_indexed >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_indexed" "$work/BENCH.DBF" 100000
fresh() { cp "$work/BENCH.DBF" "$work/RUN.DBF" && cp "$work/BENCH.MDX" "$work/RUN.MDX"; }
# The calls column of an strace -c summary: "name count" lines.
calls() { sed -n '/^% time/,/^----.*$/p;/^-----/,$p' "$1" | awk '$NF != "total" && $4 ~ /^[0-9]+$/ {print $NF, $4}'; }
fresh
strace -c -f -o "$work/open.strace" "$build/bench/index_bench" "$work/RUN.DBF" open NAME >/dev/null
run() { # part, tag, operations
  fresh
  "$build/bench/index_bench" "$work/RUN.DBF" "$1" "$2"
  command -v strace >/dev/null || return 0
  fresh
  strace -c -f -o "$work/part.strace" "$build/bench/index_bench" "$work/RUN.DBF" "$1" "$2" >/dev/null
  calls "$work/open.strace" >"$work/open.calls"
  calls "$work/part.strace" | awk -v ops="$3" -v part="$1 $2" '
    FILENAME == ARGV[1] { base[$1] = $2; next }
    { n = ($2 - base[$1]) / ops; if (n >= 0.005) { line = line sprintf(" %s %.2f", $1, n); total += n } }
    END { printf "  %s: %.2f calls per operation:%s\n", part, total, line }' "$work/open.calls" -
}
for tag in NAME AMOUNT DAY; do run seek $tag 100000; done
for tag in NAME AMOUNT DAY; do run tagpass $tag 100000; done
run append NAME 10000
run rewrite NAME 10000
for tag in NAME AMOUNT DAY; do run seek-locked $tag 100000; done
run tagpass-locked NAME 100000
run append-locked NAME 10000
