#!/bin/sh
# Installs what tarnwel needs, builds it, and runs every test tier:
#   1. unit tests,
#   2. system tests against the simulated storage stack in a private mount
#      namespace (root),
#   3. Docker Engine tests (root),
# then the unit and system tiers again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the system tier under ThreadSanitizer, and a
# bounded run of the fuzz targets. Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)

./scripts/install-deps.sh

echo "== build"
./scripts/build.sh build
echo "== all tiers"
ctest --test-dir build --output-on-failure -j "$jobs"

# Builds the given targets with a sanitizer and runs the tests of the given
# labels. Every sanitized process the tests start (the service above all)
# writes its sanitizer reports into one directory; any report fails the run,
# also one from a process whose failure no test would see.
sanitized_tiers() {  # KIND BUILD-DIR LABEL-REGEX TARGET...
  kind=$1 dir=$2 labels=$3
  shift 3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWEL_SANITIZE="$kind" -DTARNWEL_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$@"
  reports=$PWD/$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  ASAN_OPTIONS=log_path=$reports/asan TSAN_OPTIONS=log_path=$reports/tsan \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$labels" || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "== sanitizer report $report"
      cat "$report"
    done
    status=1
  fi
  return "$status"
}

echo "== unit and system tests under ASan + UBSan"
sanitized_tiers address build-asan '^(unit|system)$' unit_tests system_tests

echo "== system tests under ThreadSanitizer"
sanitized_tiers thread build-tsan '^system$' system_tests

echo "== fuzz (bounded)"
./scripts/fuzz.sh
echo "== all tiers passed"
