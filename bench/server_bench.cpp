// The plugin socket under load, served in-process with a driver that does
// nothing: activation requests per second over keep-alive connections, with
// latency percentiles, and the resident memory of idle connections.
//
//   build/bench/server_bench
//
// Targets: p99 under 1 ms with 64 connections; under 10 MB resident when
// idle; under 64 KiB resident per idle connection.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/activation_load.h"
#include "plugin_protocol/routes.h"
#include "plugin_protocol/server_internal.h"

namespace {

using namespace plugin_protocol;

class IdleDriver : public Driver {
 public:
  Response Create(Request) override { return {}; }
  Response Remove(Request) override { return {}; }
  Response Path(Request) override { return {}; }
  Response Mount(Request) override { return {}; }
  Response Unmount(Request) override { return {}; }
  Response Get(Request) override { return {}; }
  Response List(Request) override { return {}; }
  Response Capabilities(Request) override { return {}; }
};

// Serves the route table with the accept loop and connection threads, on a
// socket in a temporary directory (socket preparation itself needs root and
// is not what is measured); returns the socket's path.
std::string startServer() {
  char tmpl[] = "/tmp/tarnwel-bench-XXXXXX";
  const std::string path = std::string(::mkdtemp(tmpl)) + "/tarnwel.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  static IdleDriver driver;
  static Routes routes(driver);
  auto handler = std::make_shared<const internal::Handler>(
      [](const HttpRequest& request) { return routes.answer(request); });
  std::thread([fd, handler] {
    internal::acceptLoop(fd, [&handler](int conn) { internal::startConnectionThread(conn, handler); });
  }).detach();
  return path;
}

struct BenchServer : activation_load::ActivationClient {
  BenchServer() : ActivationClient(startServer()) {}

  static long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
};

BenchServer* started = nullptr;

BenchServer& server() {
  // Thread-safe: the first use may come from many benchmark threads at once.
  static BenchServer* s = started = new BenchServer;
  return *s;
}

void BM_IdleConnectionsMemory(benchmark::State& state) {
  activation_load::idleConnectionsMemory(state, server(), 1000);
}
BENCHMARK(BM_IdleConnectionsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ActivateKeepAlive(benchmark::State& state) { activation_load::activateKeepAlive(state, server()); }
BENCHMARK(BM_ActivateKeepAlive)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each connection takes two descriptors here: the client's and the server's.
  activation_load::raiseOpenFileLimit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (started != nullptr) {
    ::unlink(started->path.c_str());
    ::rmdir(started->path.substr(0, started->path.rfind('/')).c_str());
  }
  std::fflush(nullptr);
  // Connection threads and the accept loop are still there.
  ::_exit(0);
}
