#!/bin/sh
# Instructions per host call (callgrind, user space only) of functions 7, 16 and 4, with
# the whole file locked so that system calls hardly count: each part runs twice, with N
# and with 2 x N calls (for 16: a pass over a table of N and of 2 x N records), and the
# difference divided by N is one call with its share of the library's work.
#   bench/host_calls.sh [BUILD_DIR] [N]   (default: build-bench, 20000)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
n=${2:-20000}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target koltdb_bench bench_make_table >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_table" "$work/ONE.DBF" "$n" >/dev/null
"$build/bench/bench_make_table" "$work/TWO.DBF" $((n * 2)) >/dev/null
instructions() { # table, part, count
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$build/bench/koltdb_bench" \
    "$work/$1" "$2" "$3" 2>&1 >/dev/null | sed -n 's/.*Collected : *//p'
}
per_call() { # function, table of the second run, part, count of the second run
  one=$(instructions ONE.DBF "$3" "$n")
  two=$(instructions "$2" "$3" "$4")
  echo "function $1: $(( (two - one) / n )) instructions per call"
}
per_call 7 ONE.DBF get-locked $((n * 2))
per_call 16 TWO.DBF skip-locked
per_call 4 ONE.DBF goto-locked $((n * 2))
