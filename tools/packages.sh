#!/usr/bin/env bash
# The one list of Debian packages koltdb needs. Used by tools/demo.sh, tools/test.sh and
# .ci/run:
#   tools/packages.sh demo    what building kolt and the library needs
#   tools/packages.sh test    that, and everything the tests use (GoogleTest, the peer
#                             xBase tools, the Gambas scripter, yabasic, pkg-config,
#                             clang with its sanitizer and fuzzer runtimes, ...)
# Missing packages are installed with apt-get when run as root; otherwise one line names
# them with the command that installs them, and the script fails.
set -euo pipefail
demo=(cmake make gcc g++)
test=("${demo[@]}" libgtest-dev libgmock-dev libbenchmark-dev strace pkg-config binutils python3
      python3-dbf python3-dbfread libdbd-xbase-perl gambas3-scripter yabasic clang libclang-rt-14-dev
      g++-multilib libxbase64-dev libxbase64-1:i386)
case "${1:-}" in
  demo) wanted=("${demo[@]}") ;;
  test) wanted=("${test[@]}") ;;
  *) echo "usage: tools/packages.sh demo|test" >&2; exit 2 ;;
esac
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "koltdb: missing Debian packages; install them: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# libxbase64's 64-bit build misreads its own files; the tests drive its 32-bit build.
for pkg in "${missing[@]}"; do
  if [[ $pkg == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
done
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
