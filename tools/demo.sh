#!/usr/bin/env bash
# Builds koltdb (in ./build) and shows kolt at work on the example table: its fields,
# its records, and an append made on a copy in a temporary folder (the files in
# examples/data/ are never changed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/packages.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kolt
kolt=build/tools/kolt/kolt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/data/people.dbf examples/data/people.dbt "$work"/

# The command as it can be pasted back into a shell: a word with blanks or other
# characters the shell would take apart is shown in single quotes.
quoted() {
  if [[ $1 =~ ^[A-Za-z0-9_./=:+,@%-]+$ ]]; then printf '%s' "$1"
  else printf "'%s'" "${1//\'/\'\\\'\'}"; fi
}
run() {
  local line='$ kolt' word
  for word in "$@"; do line+=" $(quoted "$word")"; done
  echo
  echo "$line"
  "$kolt" "$@"
}
run info "$work/people.dbf"
run dump "$work/people.dbf"
run append "$work/people.dbf" "NAME=Gina Rossi" "CITY=Turin" "AGE=33" "SALARY=45500.50" \
  "BIRTH=07.08.1991" "ACTIVE=T" "NOTES=Added by the demo."
run set "$work/people.dbf" 2 "CITY=Dallas, TX"
run dump "$work/people.dbf" --csv
