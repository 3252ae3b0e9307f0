#!/bin/sh
# make_indexed_examples.sh [KOLT [OUTDIR]] - makes examples/data/indexed/ (or OUTDIR)
# from the example tables with kolt's own index commands: people (dBASE IV) with a
# production index of three tags, people3 (dBASE III) with an NDX file of names. KOLT
# defaults to the built kolt. The tests make them again and compare.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
kolt=${1:-"$here/build/tools/kolt/kolt"}
out=${2:-"$here/examples/data/indexed"}
rm -rf "$out"
mkdir -p "$out"
cp "$here/examples/data/people.dbf" "$here/examples/data/people.dbt" "$out/"
cp "$here/examples/data/people3.dbf" "$here/examples/data/people3.dbt" "$out/"
"$kolt" index "$out/people.dbf" NAME 'UPPER(NAME)'
"$kolt" index "$out/people.dbf" AGE AGE --descending
"$kolt" index "$out/people.dbf" BORN BIRTH --for 'AGE>=18'
"$kolt" index "$out/people3.dbf" "$out/names.ndx" 'UPPER(NAME)'
