// The real service binary under load on its own socket: activation requests
// per second over keep-alive connections (1 and 64 of them) with latency
// percentiles, the service process's resident memory (VmRSS) idle and with
// 1,000 idle connections, and the cost of one request on a fresh
// connection. server_bench measures the same in-process with a driver that
// does nothing; this is the finished service.
//
// Runs only inside the harness, as root (scripts/bench.sh does this), since
// the service makes its socket in /run/docker/plugins.
//
// Targets: p99 under 1 ms with 64 connections; under 10 MB resident when
// idle; under 64 KiB resident per idle connection.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/activation_load.h"
#include "bench/process_cpu.h"
#include "tests/system/service_support.h"
#include "tests/system/sim_fixture.h"

namespace {

constexpr int kConnections = 1000;

// Starts the service (before the client part makes its first request).
std::unique_ptr<servicetest::Service> startService() {
  servicetest::ServiceOptions options;
  // 1,000 connections and a few descriptors of its own.
  options.maxFiles = 4096;
  auto service = std::make_unique<servicetest::Service>(simtest::serviceBinary(), options);
  if (auto r = service->waitServing(); !r) {
    std::fprintf(stderr, "service_load_bench: the service did not start: %s\n", r.message());
    std::exit(1);
  }
  return service;
}

struct RunningService : activation_load::ActivationClient {
  std::unique_ptr<servicetest::Service> service;

  explicit RunningService(std::unique_ptr<servicetest::Service> started)
      : ActivationClient(servicetest::kSocketPath), service(std::move(started)) {}

  long residentKiB() const { return std::atol(servicetest::procStatusField(service->pid(), "VmRSS").c_str()); }
};

RunningService& service() {
  // Thread-safe: the first use may come from many benchmark threads at once.
  static RunningService s(startService());
  return s;
}

void BM_ServiceIdleConnectionsMemory(benchmark::State& state) {
  activation_load::idleConnectionsMemory(state, service(), kConnections);
}
BENCHMARK(BM_ServiceIdleConnectionsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServiceActivateKeepAlive(benchmark::State& state) { activation_load::activateKeepAlive(state, service()); }
BENCHMARK(BM_ServiceActivateKeepAlive)->Threads(1)->Threads(64)->UseRealTime();

// A fresh connection per request, as each request of Docker Engine may
// come: the service's fixed cost of one request (a thread, the HTTP head,
// the answer) without any storage command.
void BM_ServiceActivateFreshConnection(benchmark::State& state) {
  RunningService& s = service();
  const double cpuBefore = benchsupport::processCpuMs(s.service->pid());
  for (auto _ : state) {
    int fd = s.connect();
    benchmark::DoNotOptimize(s.request(fd));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["svc_cpu_us"] = (benchsupport::processCpuMs(s.service->pid()) - cpuBefore) * 1000.0 /
                                 static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServiceActivateFreshConnection)->UseRealTime();

// A volume request that the driver refuses before any storage operation (a
// name with "/"): the whole road of a volume request, decoding, the driver
// and an error answer, on a fresh connection, with no command run.
void BM_ServiceRefusedMountFreshConnection(benchmark::State& state) {
  RunningService& s = service();
  const double cpuBefore = benchsupport::processCpuMs(s.service->pid());
  const std::string request = servicetest::httpRequest("POST", "/VolumeDriver.Mount", "{\"Name\":\"a/b\"}");
  for (auto _ : state) {
    servicetest::Client c = servicetest::Client::connectTo(servicetest::kSocketPath);
    if (!c.send(request)) {
      state.SkipWithError("cannot send");
      break;
    }
    servicetest::Answer a = c.readAnswer();
    if (a.status() != 500) {
      state.SkipWithError("the refusal did not come");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["svc_cpu_us"] = (benchsupport::processCpuMs(s.service->pid()) - cpuBefore) * 1000.0 /
                                 static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServiceRefusedMountFreshConnection)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!simtest::insideHarness()) {
    std::fprintf(stderr, "service_load_bench: runs only inside tests/harness/harness.sh --sim (root)\n");
    return 77;
  }
  if (simtest::serviceBinary().empty()) {
    std::fprintf(stderr, "service_load_bench: the service binary was not built\n");
    return 1;
  }
  activation_load::raiseOpenFileLimit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  // The service child is killed and reaped with its static holder.
  return 0;
}
