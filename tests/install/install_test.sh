#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a stranger would: a C program
# compiled with pkg-config and one built with find_package(koltdb), both run on a copy of
# the example table; the installed kolt finds the installed library and knows its version.
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 src=$2 version=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
real=$(find "$prefix" -name "libkoltdb4.so.$version" -type f)
[ -n "$real" ] || fail "libkoltdb4.so.$version not installed"
libdir=$(dirname "$real")
[ "$(readlink "$libdir/libkoltdb4.so.0")" = "libkoltdb4.so.$version" ] || fail "libkoltdb4.so.0 link"
[ "$(readlink "$libdir/libkoltdb4.so")" = "libkoltdb4.so.0" ] || fail "libkoltdb4.so link"
readelf -d "$real" | grep -q 'SONAME.*\[libkoltdb4.so.0\]' || fail "SONAME is not libkoltdb4.so.0"
for f in include/koltdb.h bin/kolt share/man/man1/kolt.1; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -f "$libdir/pkgconfig/koltdb4.pc" ] || fail "koltdb4.pc not installed"
[ -f "$libdir/cmake/koltdb/koltdbConfig.cmake" ] || fail "CMake package not installed"
if [ -f "$build/libkoltdb3.so" ] || find "$build" -maxdepth 3 -name 'libkoltdb3.so*' | grep -q .; then
  [ -f "$libdir/pkgconfig/koltdb3.pc" ] || fail "koltdb3.pc not installed"
fi

cp "$src/examples/data/people.dbf" "$src/examples/data/people.dbt" "$work/"
expected=$(printf '%s\n' "Alice Martin" 'Bob "Bo" Hart' "Chen Wei" "Dora Diaz" "Emil Novak" "Fatima Khan")
check_run() { # label, program
  out=$(ASAN_OPTIONS=detect_leaks=0 LD_LIBRARY_PATH="$libdir" "$2" "$work/people.dbf" | sed 's/ *$//')
  [ "$out" = "$expected" ] || fail "$1 printed: $out"
}

# pkg-config, with the prefix found from the .pc file's own place.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion koltdb4)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046,SC2086
cc $flags -o "$work/with_pkgconfig" "$src/tests/install/consumer/list_people.c" $(pkg-config --cflags --libs koltdb4) \
  || fail "compiling with pkg-config"
check_run "the pkg-config build" "$work/with_pkgconfig"

# find_package(koltdb), linked through the imported target koltdb::koltdb4.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(koltdb)"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
check_run "the find_package build" "$work/consumer/list_people"

# The installed kolt loads the installed library, not the build tree's.
[ "$("$prefix/bin/kolt" --version)" = "kolt $version" ] || fail "kolt --version"
out=$(ASAN_OPTIONS=detect_leaks=0 LD_DEBUG=libs "$prefix/bin/kolt" get "$work/people.dbf" 1 NAME 2>"$work/ld.log")
[ "$out" = "Alice Martin" ] || fail "installed kolt printed: $out"
grep -q "calling init: $prefix/.*libkoltdb4.so.0$" "$work/ld.log" || fail "installed kolt did not load the installed library: $(grep 'calling init' "$work/ld.log")"
# The Python module: installed in the prefix's site directory, it finds the prefix's
# library by itself (no KOLTDB4_LIBRARY, no LD_LIBRARY_PATH). A sanitized library cannot be
# loaded into a plain interpreter, so that build skips it.
module=$(find "$prefix" -name koltdb.py -path '*-packages/*')
[ -n "$module" ] || fail "the Python module is not installed"
if [ -z "$flags" ]; then
  out=$(env -u KOLTDB4_LIBRARY -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$(dirname "$module")" \
        /usr/bin/python3 -c 'import koltdb, sys; t = koltdb.open(sys.argv[1]); print(t._lib.path); print(t.go(1)["NAME"])' \
        "$work/people.dbf") || fail "the installed Python module: $out"
  [ "$out" = "$(printf '%s\n' "$libdir/libkoltdb4.so.0" "Alice Martin")" ] || fail "the installed Python module printed: $out"
fi

# pip builds the module from the tree's pyproject.toml without a network (a copy of the
# two files, so that the build leaves nothing in the tree).
if /usr/bin/python3 -c 'import setuptools, pip' 2>/dev/null; then
  mkdir -p "$work/tree/examples/python"
  cp "$src/pyproject.toml" "$src/README.md" "$work/tree/"
  cp "$src/examples/python/koltdb.py" "$work/tree/examples/python/"
  /usr/bin/python3 -m pip install --quiet --no-build-isolation --no-index --no-deps --target "$work/pip" "$work/tree" \
    >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install from the tree"; }
  [ -f "$work/pip/koltdb.py" ] || fail "pip did not install koltdb.py"
  ls "$work/pip" | grep -q '^koltdb-0.1.0.dist-info$' || fail "pip installed no koltdb-0.1.0 metadata"
fi
echo "install test passed"
