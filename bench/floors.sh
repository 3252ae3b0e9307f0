#!/bin/bash
# Index work against its floor, before and after: builds the current tree (Release, tests
# off) and the libraries and kolt of an earlier commit (an export into a temporary
# folder), makes the 100,000-record tables (MDX with three tags, three NDX, memos) and
# runs each row with the floor (protocol_floor, memo_floor) and with the same bench
# programs of the current tree on either build of each library (LD_LIBRARY_PATH comes
# before their RUNPATH). Time: best of three runs, µs per operation as the programs time
# their loop (open and close outside it); calls: strace -c -f of one more run less that
# of the program's part `open`, per operation. Prints a Markdown table, then the calls by
# kind.
#   bench/floors.sh [--before REV] [BUILD_DIR]     (default: 5279882^, build-bench)
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
rev=5279882^
if [ "$1" = --before ]; then
  rev=$2
  shift 2
fi
build=${1:-$src/build-bench}
records=100000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "building the current tree in $build and $rev in $work/before" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target index_bench ndx_bench bench_make_indexed bench_make_ndx bench_make_table \
  protocol_floor memo_floor kolt >/dev/null
mkdir "$work/before"
git -C "$src" archive "$rev" | tar -x -C "$work/before"
# The earlier tree's compiler messages go to a log, shown only when its build fails.
if ! { cmake -S "$work/before" -B "$work/before/build" -DCMAKE_BUILD_TYPE=Release -DKOLTDB_TESTS=OFF -DKOLTDB_BENCH=OFF &&
  cmake --build "$work/before/build" -j4 --target koltdb4 koltdb3 kolt; } >"$work/before.log" 2>&1; then
  cat "$work/before.log" >&2
  exit 1
fi
bin=$build/bench
before_lib=$work/before/build
after_lib=$build
kolt_after=$(find "$build/tools" -name kolt -type f | head -n 1)
kolt_before=$(find "$before_lib/tools" -name kolt -type f | head -n 1)
for program in index_bench ndx_bench; do
  for lib in "$before_lib" "$after_lib"; do
    echo "$program with LD_LIBRARY_PATH=$lib loads $(LD_LIBRARY_PATH=$lib ldd "$bin/$program" | awk '/libkoltdb/ {print $3}')" >&2
  done
done

echo "making the tables ($records records)" >&2
mkdir "$work/base" "$work/ndx" "$work/run" "$work/runndx"
"$bin/bench_make_indexed" "$work/base/T.DBF" $records >/dev/null
"$bin/bench_make_ndx" "$work/ndx" $records >/dev/null
"$bin/bench_make_table" "$work/base/MEMOS.DBF" $records --memo >/dev/null
fresh() { # fresh copies of both layouts
  cp "$work/base/T.DBF" "$work/base/T.MDX" "$work/run/"
  cp "$work"/ndx/* "$work/runndx/"
}
T=$work/run/T.DBF
D=$work/runndx

# A variant runs one program: its library folder (or - for none) and its arguments up to
# the part; the part's arguments follow.
variant() {
  case $1 in
    floor4) echo "- $bin/protocol_floor mdx $T" ;;
    floor3) echo "- $bin/protocol_floor ndx $D" ;;
    k4before) echo "$before_lib $bin/index_bench $T" ;;
    k4after) echo "$after_lib $bin/index_bench $T" ;;
    k3before) echo "$before_lib $bin/ndx_bench $D" ;;
    k3after) echo "$after_lib $bin/ndx_bench $D" ;;
  esac
}
run_one() { # variant, part words...: prints the line of the program
  local v
  v=$(variant "$1")
  shift
  set -- $v "$@"
  local lib=$1
  shift
  if [ "$lib" = - ]; then "$@"; else LD_LIBRARY_PATH=$lib "$@"; fi
}
# Operations and seconds from a program's line: index_bench "part tag N ops S s ...",
# ndx_bench and protocol_floor "part<TAB>N<TAB>S".
ops_seconds() { awk '$4 == "ops" { print $3, $5; exit } { print $2, $3; exit }'; }
calls() { # strace -c file: "name count" lines
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $NF, $4 }' "$1"
}
strace_part() { # variant, output file, part words...
  local v out
  v=$1
  out=$2
  shift 2
  fresh
  local spec
  spec=$(variant "$v")
  set -- $spec "$@"
  local lib=$1
  shift
  if [ "$lib" = - ]; then
    strace -c -f -o "$out" "$@" >/dev/null
  else
    LD_LIBRARY_PATH=$lib strace -c -f -o "$out" "$@" >/dev/null
  fi
}
have_strace=1
command -v strace >/dev/null || have_strace=0
if [ $have_strace = 1 ]; then
  for v in floor4 floor3 k4before k4after k3before k3after; do
    case $v in k4*) open="open NAME" ;; *) open=open ;; esac
    strace_part $v "$work/$v.open.strace" $open
    calls "$work/$v.open.strace" >"$work/$v.open.calls"
  done
fi

# measure variant part words...: "µs calls" into $cell, the calls by kind into $kinds.
measure() {
  local v=$1
  shift
  local best="" line ops seconds
  for _ in 1 2 3; do
    fresh
    line=$(run_one $v "$@") || { cell="failed"; kinds=""; return; }
    read -r ops seconds <<<"$(echo "$line" | ops_seconds)"
    best=$(awk -v s="$seconds" -v b="$best" -v n="$ops" 'BEGIN { u = s * 1e6 / n; if (b == "" || u < b) print u; else print b }')
  done
  cell=$(printf '%.2f' "$best")
  kinds=""
  if [ $have_strace = 1 ]; then
    strace_part $v "$work/part.strace" "$@"
    local summary
    summary=$(calls "$work/part.strace" | awk -v ops="$ops" '
      FILENAME == ARGV[1] { base[$1] = $2; next }
      { n = ($2 - base[$1]) / ops; if (n >= 0.005) { line = line sprintf(" %s %.2f", $1, n); total += n } }
      END { printf "%.2f%s\n", total, line }' "$work/$v.open.calls" -)
    cell="$cell (${summary%% *})"
    kinds=${summary#* }
  fi
}

details=""
row() { # label, floor part, koltdb4 part words, koltdb3 part words
  local label=$1 fpart=$2 p4=$3 p3=$4 out="| $1 |"
  measure floor4 $fpart
  local f4=$cell
  details="$details$label, floor MDX:$kinds"$'\n'
  measure floor3 $fpart
  out="$out $f4 / $cell |"
  details="$details$label, floor NDX:$kinds"$'\n'
  for v in k4before k4after; do
    measure $v $p4
    out="$out $cell |"
    details="$details$label, $v:$kinds"$'\n'
  done
  for v in k3before k3after; do
    measure $v $p3
    out="$out $cell |"
    details="$details$label, $v:$kinds"$'\n'
  done
  echo "$out"
}

echo
echo "$records records; µs per operation, best of 3 (calls per operation); floor MDX / NDX"
echo
echo "| work | floor | koltdb4 before | koltdb4 after | koltdb3 before | koltdb3 after |"
echo "|---|---|---|---|---|---|"
row "seek + 1 field" seek "seek NAME" seek
row "pass in index order" pass "tagpass NAME" pass
row "seek, whole-file lock held" seek-locked "seek-locked NAME" seek-locked
row "append, 3 indexes" append "append NAME" append
row "rewrite changing a key" rewrite "rewrite NAME" rewrite

# The dump: kolt dump --lock of each build (its own library; --lib 3 for koltdb3) against
# memo_floor, in ms for the whole run; calls per record without subtracting anything.
M=$work/base/MEMOS.DBF
dump_cell() { # command words...
  local best="" start end ms
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { cell="failed"; kinds=""; return; }
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ $ms -lt $best ]; then best=$ms; fi
  done
  cell="$best ms"
  kinds=""
  if [ $have_strace = 1 ]; then
    strace -c -f -o "$work/dump.strace" "$@" >/dev/null 2>&1
    local summary
    summary=$(calls "$work/dump.strace" | awk -v n=$records '
      { k = $2 / n; if (k >= 0.05) { line = line sprintf(" %s %.2f", $1, k); total += k } }
      END { printf "%.2f%s\n", total, line }')
    cell="$cell (${summary%% *})"
    kinds=${summary#* }
  fi
}
out="| dump 100k rows with memos, locked (ms; calls per record) |"
dump_cell "$bin/memo_floor" "$M"
out="$out $cell |"
details="${details}dump, floor (memo_floor):$kinds"$'\n'
for k in "$kolt_before" "$kolt_after"; do
  dump_cell "$k" dump "$M" --lock
  out="$out $cell |"
  details="${details}dump, $([ "$k" = "$kolt_before" ] && echo before || echo after) koltdb4:$kinds"$'\n'
done
for k in "$kolt_before" "$kolt_after"; do
  dump_cell "$k" dump "$M" --lock --lib 3
  out="$out $cell |"
  details="${details}dump, $([ "$k" = "$kolt_before" ] && echo before || echo after) koltdb3:$kinds"$'\n'
done
echo "$out"
echo
echo "Calls per operation by kind:"
echo
printf '%s' "$details" | sed 's/^/    /'
