#!/bin/sh
# Times the parts of koltdb_bench on a simulated network share: every file call waits a
# fixed latency (koltdb_bench_net, koltdb_bench3_net; net_latency.cpp) and is counted.
# Prints, per part, the time and the round trips (file calls) per operation, those of
# opening and closing subtracted; each part per record locked and under the whole-file
# lock.
#   bench/net.sh [BUILD_DIR] [RECORDS] [LATENCY_US]    (default build-bench, 2000, 200)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
records=${2:-2000}
export KOLTDB_BENCH_LATENCY_US=${3:-200}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target koltdb_bench_net koltdb_bench3_net bench_make_table bench_make_indexed >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_table" "$work/BENCH.DBF" "$records"
"$build/bench/bench_make_table" "$work/MEMOS.DBF" "$records" --memo
"$build/bench/bench_make_indexed" "$work/INDEXED.DBF" "$records"
fresh() { # table: a fresh copy of it (with its index and memo file) as RUN
  rm -f "$work"/RUN.*
  for f in "$work/$1".*; do cp "$f" "$work/RUN.${f##*.}"; done
}
trips() { # the round trips a run reported
  sed -n 's/.*: \([0-9]*\) round trips.*/\1/p' "$work/err"
}
run() { # program, table, part, count
  fresh "$2"
  "$build/bench/$1" "$work/RUN.DBF" open >/dev/null 2>"$work/err"
  base=$(trips)
  fresh "$2"
  line=$("$build/bench/$1" "$work/RUN.DBF" "$3" $4 2>"$work/err")
  echo "$line" | awk -v p="$1" -v t="$(trips)" -v b="$base" -v detail="$(sed -n 's/.*round trips (\(.*\))/\1/p' "$work/err")" \
    '{ printf "%-18s %-14s %6d ops %10.1f us/op %8.3f round trips/op  (%s)\n", p, $1, $2, $8, ($2 > 0 ? (t - b) / $2 : 0), detail }'
}
echo "latency ${KOLTDB_BENCH_LATENCY_US} us per file call, $records records"
for program in koltdb_bench_net koltdb_bench3_net; do
  for part in pass pass-locked; do run $program BENCH $part; done
  for part in append append-locked; do run $program BENCH $part 500; done
  for part in fields fields-locked; do run $program MEMOS $part; done
done
for part in seek seek-locked; do run koltdb_bench_net INDEXED $part 500; done
