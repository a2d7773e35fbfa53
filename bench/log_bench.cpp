// Cost of one log record from the call to the write(), to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "log/log.h"

namespace {

class DevNull {
 public:
  DevNull() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A typical message: a function name, a fixed text and a path, 100
// characters in all.
std::string message() {
  std::string m = "MountVolume: Successfully mounted volume on /dockerfs/";
  m.append(100 - m.size() - 9, 'v');
  m += "_dockerdg";
  return m;
}

void BM_PlainRecord(benchmark::State& state) {
  DevNull devNull;
  tlog::resetForTest(false);
  tlog::setOutput(devNull.fd());
  const std::string m = message();
  for (auto _ : state) tlog::infof("%+v", m);
  tlog::resetForTest(false);
}
BENCHMARK(BM_PlainRecord);

void BM_ColoredRecord(benchmark::State& state) {
  DevNull devNull;
  tlog::resetForTest(true);
  tlog::setOutput(devNull.fd());
  const std::string m = message();
  for (auto _ : state) tlog::infof("%+v", m);
  tlog::resetForTest(false);
}
BENCHMARK(BM_ColoredRecord);

}  // namespace

BENCHMARK_MAIN();
