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

const char kActivate[] = "POST /Plugin.Activate HTTP/1.1\r\nHost: plugin\r\nContent-Length: 0\r\n\r\n";

// The accept loop and connection threads of the server, on a socket in a
// temporary directory (socket preparation itself needs root and is not what
// is measured).
struct BenchServer {
  std::string path;
  size_t answerSize = 0;

  BenchServer() {
    char tmpl[] = "/tmp/tarnwel-bench-XXXXXX";
    path = std::string(::mkdtemp(tmpl)) + "/tarnwel.sock";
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
    answerSize = request(connect()).size();
  }

  int connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    return fd;
  }

  // One activation request; the whole answer.
  std::string request(int fd) const {
    if (::send(fd, kActivate, sizeof kActivate - 1, MSG_NOSIGNAL) != sizeof kActivate - 1) std::exit(1);
    std::string answer;
    char buf[4096];
    if (answerSize > 0) {
      answer.resize(answerSize);
      if (::recv(fd, answer.data(), answerSize, MSG_WAITALL) != static_cast<ssize_t>(answerSize)) std::exit(1);
      return answer;
    }
    // The first time: up to the end of the known activation body.
    while (answer.find("[\"VolumeDriver\"]}\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) std::exit(1);
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
  }
};

BenchServer* started = nullptr;

BenchServer& server() {
  // Thread-safe: the first use may come from many benchmark threads at once.
  static BenchServer* s = started = new BenchServer;
  return *s;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Resident memory with the server idle, and with 1,000 connections that have
// each made one request and then stay open. Registered first, so that it runs
// before the throughput runs leave their client threads' memory behind.
void BM_IdleConnectionsMemory(benchmark::State& state) {
  BenchServer& s = server();
  const int kConnections = 1000;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long idle = residentKiB();
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
      fds.push_back(s.connect());
      s.request(fds.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long busy = residentKiB();
    state.counters["rss_idle_KiB"] = static_cast<double>(idle);
    state.counters["rss_1000_conns_KiB"] = static_cast<double>(busy);
    state.counters["per_conn_KiB"] = static_cast<double>(busy - idle) / kConnections;
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
BENCHMARK(BM_IdleConnectionsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Latencies of every thread of one run; the last thread to finish turns
// them into percentiles.
std::mutex samplesMutex;
std::vector<double> samples;
int finishedThreads = 0;

void BM_ActivateKeepAlive(benchmark::State& state) {
  BenchServer& s = server();
  int fd = s.connect();
  std::vector<double> mine;
  mine.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.request(fd));
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());

  std::lock_guard lock(samplesMutex);
  samples.insert(samples.end(), mine.begin(), mine.end());
  double p50 = 0, p99 = 0;
  if (++finishedThreads == state.threads()) {
    std::sort(samples.begin(), samples.end());
    p50 = samples[samples.size() / 2];
    p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    samples.clear();
    finishedThreads = 0;
  }
  // Counters are summed over the threads; only the last one reports.
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}
BENCHMARK(BM_ActivateKeepAlive)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each connection takes two descriptors here: the client's and the server's.
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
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
