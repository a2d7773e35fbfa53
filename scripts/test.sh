#!/bin/sh
# Installs what tarnwel needs, builds it, and runs every test tier:
#   1. unit tests (also under AddressSanitizer + UndefinedBehaviorSanitizer),
#   2. system tests against the simulated storage stack in a private mount
#      namespace (root),
#   3. Docker Engine tests (root),
# and a bounded run of the fuzz targets. Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)

./scripts/install-deps.sh

echo "== build"
./scripts/build.sh build
echo "== all tiers"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== unit tests under ASan + UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWEL_SANITIZE=ON -DTARNWEL_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

echo "== fuzz (bounded)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWEL_FUZZ=ON -DTARNWEL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target request_fuzz
mkdir -p build-fuzz/corpus
./build-fuzz/fuzz/request_fuzz -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
  build-fuzz/corpus fuzz/corpus
echo "== all tiers passed"
