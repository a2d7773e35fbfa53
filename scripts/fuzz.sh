#!/bin/bash
# Builds the libFuzzer targets under fuzz/ with clang in build-fuzz/ and runs
# each for a bounded time, up to nproc at a time, from its seed corpus
# fuzz/corpus/<name>/. New inputs go to build-fuzz/corpus-<name>/, never into
# the repository; a failing input is kept as build-fuzz/artifacts/<name>-*.
# Exits non-zero when a target fails to build or finds a fault.
#
#   FUZZ_SECONDS  seconds per target (default 30); 0 runs each target once
#                 over its corpus only.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc)
build=build-fuzz

# A build directory configured with another compiler can't build libFuzzer
# targets; start it afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWEL_FUZZ=ON -DTARNWEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_targets

names=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  names+=("$name")
done
mkdir -p "$build/artifacts"

# Runs one target; its output goes to build-fuzz/fuzz-<name>.log and, on
# failure, its end to standard error.
run_target() {
  local name=$1 build=$2 seconds=$3
  local log="$build/fuzz-$name.log" limit
  if [ "$seconds" -eq 0 ]; then limit=-runs=0; else limit=-max_total_time=$seconds; fi
  mkdir -p "$build/corpus-$name"
  if "$build/fuzz/${name}_fuzz" "$limit" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$build/corpus-$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: passed ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED; the end of $log:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}
export -f run_target

echo "== fuzz: ${names[*]}, ${seconds}s each, $jobs at a time"
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$build" "$seconds"
