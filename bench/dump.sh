#!/bin/sh
# Times a dump of a 100,000-record table with memos: kolt dump and kolt dump --csv
# against a C client reading every field through the same library (koltdb_bench fields),
# against the floor of one pread per memo (memo_floor: every field, and the memo field
# alone against koltdb_bench memos-locked) and against the peers dbfread and Perl XBase
# where installed. Output goes to /dev/null.
#   bench/dump.sh [BUILD_DIR] [RECORDS]      (default: build-bench beside the sources)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
records=${2:-100000}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target kolt koltdb_bench bench_make_table memo_floor >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_make_table" "$work/MEMOS.DBF" "$records" --memo
kolt=$(find "$build/tools" -name kolt -type f | head -n 1)
time_it() { # label, command...
  label=$1
  shift
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$label $start $end" | awk '{ printf "%-28s %7.3f s\n", $1, $3 - $2 }'
}
for run in 1 2 3; do
  echo "run $run ($records records with memos)"
  time_it "C-client(koltdb_bench)" "$build/bench/koltdb_bench" "$work/MEMOS.DBF" fields
  time_it "kolt-dump" "$kolt" dump "$work/MEMOS.DBF"
  time_it "kolt-dump--csv" "$kolt" dump "$work/MEMOS.DBF" --csv
  time_it "C-client-locked" "$build/bench/koltdb_bench" "$work/MEMOS.DBF" fields-locked
  time_it "kolt-dump--lock" "$kolt" dump "$work/MEMOS.DBF" --lock
  time_it "floor(memo_floor)" "$build/bench/memo_floor" "$work/MEMOS.DBF"
  time_it "C-client-memos-locked" "$build/bench/koltdb_bench" "$work/MEMOS.DBF" memos-locked
  time_it "floor-memos" "$build/bench/memo_floor" "$work/MEMOS.DBF" memos
  if /usr/bin/python3 -c 'import dbfread' 2>/dev/null; then
    time_it "dbfread" /usr/bin/python3 -c 'import sys, dbfread
for r in dbfread.DBF(sys.argv[1], char_decode_errors="replace"): print(r)' "$work/MEMOS.DBF"
  fi
  if perl -MXBase -e 1 2>/dev/null; then
    time_it "Perl-XBase" perl -MXBase -e '
      my $t = XBase->new($ARGV[0]) or die XBase->errstr;
      my $c = $t->prepare_select; while (my @r = $c->fetch) { print join(",", @r), "\n" }' "$work/MEMOS.DBF"
  fi
done
