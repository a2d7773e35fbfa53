// The cost of runShell over a bare start of the shell: the search for "sh",
// the pipe, the child's descriptor and signal set-up and the output reading
// should add next to nothing to the start of a process.
#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace {

void BM_RunShellTrue(benchmark::State& state) {
  for (auto _ : state) {
    korvalent::CommandResult r = korvalent::runShell("true");
    if (r.err) {
      state.SkipWithError(r.err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.output);
  }
}
BENCHMARK(BM_RunShellTrue)->UseRealTime();

void BM_BareSpawnTrue(benchmark::State& state) {
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char line[] = "true";
  char* argv[] = {sh, c, line, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareSpawnTrue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
