#!/bin/sh
# Instructions per host call (callgrind, user space only) of functions 7, 16 and 4, with
# the whole file locked so that only the library's own work is counted: each part runs
# with COUNT and with 2 x COUNT calls, and the difference divided by COUNT is one call.
#   bench/host_calls.sh [BUILD_DIR] [COUNT]   (default: build-bench, 20000)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
count=${2:-20000}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target koltdb_bench bench_make_table >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_table" "$work/BENCH.DBF" 100000
instructions() { # part, count
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$build/bench/koltdb_bench" \
    "$work/BENCH.DBF" "$1" "$2" 2>&1 >/dev/null | sed -n 's/.*Collected : *//p'
}
for part in get skip goto; do
  one=$(instructions "locked-$part" "$count")
  two=$(instructions "locked-$part" $((count * 2)))
  echo "function $part: $(( (two - one) / count )) instructions per call"
done
