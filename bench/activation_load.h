// The activation load and idle-memory measurements, shared by the in-process
// server benchmark and the service binary's. A target is an ActivationClient
// that also offers residentKiB() (the serving process's VmRSS).
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace activation_load {

inline constexpr char kActivate[] = "POST /Plugin.Activate HTTP/1.1\r\nHost: plugin\r\nContent-Length: 0\r\n\r\n";

// Activation requests to the Unix socket at `path`. Any failure ends the
// benchmark: its figures would mean nothing.
struct ActivationClient {
  std::string path;
  size_t answerSize = 0;  // learnt from the first answer

  explicit ActivationClient(std::string socketPath) : path(std::move(socketPath)) {
    int fd = connect();
    answerSize = request(fd).size();
    ::close(fd);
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
    if (answerSize > 0) {
      answer.resize(answerSize);
      if (::recv(fd, answer.data(), answerSize, MSG_WAITALL) != static_cast<ssize_t>(answerSize)) std::exit(1);
      return answer;
    }
    // The first time: up to the end of the known activation body.
    char buf[4096];
    while (answer.find("[\"VolumeDriver\"]}\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) std::exit(1);
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
  }
};

// Room for this process's end of many connections: a soft limit of at
// least 4096 open files, where the hard limit allows.
inline void raiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Resident memory with the server idle, and with `connections` connections
// that have each made one request and then stay open. Register it first, so
// that it runs before the throughput runs leave their client threads' memory
// behind.
template <class Target>
void idleConnectionsMemory(benchmark::State& state, Target& target, int connections) {
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idle = target.residentKiB();
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
      fds.push_back(target.connect());
      target.request(fds.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long busy = target.residentKiB();
    state.counters["rss_idle_KiB"] = static_cast<double>(idle);
    state.counters["rss_" + std::to_string(connections) + "_conns_KiB"] = static_cast<double>(busy);
    state.counters["per_conn_KiB"] = static_cast<double>(busy - idle) / connections;
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Latencies of every thread of one run; the last thread to finish turns
// them into percentiles.
inline std::mutex samplesMutex;
inline std::vector<double> samples;
inline int finishedThreads = 0;

// Activation requests over one keep-alive connection per benchmark thread,
// with the p50 and p99 latency over all threads.
template <class Target>
void activateKeepAlive(benchmark::State& state, Target& target) {
  int fd = target.connect();
  std::vector<double> mine;
  mine.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(target.request(fd));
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

}  // namespace activation_load
