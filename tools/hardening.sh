#!/usr/bin/env bash
# CI's hardening runs, after the suite: the suite built with clang, every fuzz target for
# a bounded time (tools/fuzz.sh), and a short soak of programs killed while they write
# (tools/soak). HARDENING_FUZZ_SECONDS and HARDENING_SOAK_SECONDS set the lengths.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOLTDB_BENCH=OFF >/dev/null
cmake --build build-clang -j"$(nproc)"
ctest --test-dir build-clang --output-on-failure --no-tests=error -j"$(nproc)"
bash tools/fuzz.sh "${HARDENING_FUZZ_SECONDS:-60}"
./build-clang/tools/soak/soak --seconds "${HARDENING_SOAK_SECONDS:-60}" --kill-ms 50
