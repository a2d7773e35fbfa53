#!/bin/sh
# Builds tarnwel for speed (Release, in build-bench/) and runs its
# benchmarks, then prints a short report:
#   1. what the service adds to each volume operation, next to the same
#      command lines run straight from sh (inside the harness, as root);
#   2. the real service under load on its socket, and its resident memory
#      idle and with 1,000 idle connections (inside the harness, as root);
#   3. the same protocol figures in-process, and the command runner's cost.
# Arguments go to the operation benchmark, e.g.
#   ./scripts/bench.sh --rounds 50 --list-rounds 10,5,3
# Run it on a quiet machine: the load average is shown with the figures.
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=$src/build-bench

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWEL_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarnwel qzsim \
  operation_overhead_bench service_load_bench server_bench run_shell_bench >/dev/null

# At a raised priority (when allowed), so that other work on the machine
# delays the service and the direct runs less; both sides get the same.
harness() {
  nice -n -10 sh tests/harness/harness.sh --sim "$build/tests/sim/qzsim" --bind "$src" --bind "$build" -- "$@"
}

# Only the result lines of a Google Benchmark run.
results() {
  grep -E '^(BM_|Benchmark|-{20})' || true
}

echo "== machine"
echo "cpu:    $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "cores:  $(grep -c '^processor' /proc/cpuinfo) (nproc $(nproc))"
echo "kernel: $(uname -r)"
echo "load:   $(cut -d ' ' -f 1-3 /proc/loadavg) (before)"

echo
echo "== 1. the service's cost per operation (ms; sh = the same command lines run directly)"
status=0
harness "$build/bench/operation_overhead_bench" "$@" || status=$?
echo "-- the same with a fresh connection for every request"
[ "$status" -ne 0 ] || harness "$build/bench/operation_overhead_bench" "$@" \
  --fresh-connections --list-sizes 10 --list-rounds 10 || status=$?

echo
echo "== 2. the service under load (activation over keep-alive connections; VmRSS of the service)"
code=0
load=$(harness "$build/bench/service_load_bench" 2>&1) || code=$?
if [ "$code" -eq 0 ]; then
  printf '%s\n' "$load" | results
else
  printf '%s\n' "$load"
  status=$code
fi

echo
echo "== 3. in-process: the protocol layer with a driver that does nothing; runShell against a bare spawn"
"$build/bench/server_bench" 2>/dev/null | results
"$build/bench/run_shell_bench" 2>/dev/null | results

echo
echo "load:   $(cut -d ' ' -f 1-3 /proc/loadavg) (after)"
if [ "$status" -eq 77 ]; then
  echo "parts 1 and 2 need root and the harness; they were skipped"
fi
exit "$status"
