// The process-wide log: its output, level and record form, and the writing
// of one record.

#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "log/log_internal.h"

namespace tlog {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

struct State {
  std::mutex mutex;  // around each write to the output and the hook
  std::atomic<int> fd{STDERR_FILENO};
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> colored{false};
  std::atomic<int64_t> startTicks{nowTicks()};
  bool prepared = false;                // guarded by mutex
  internal::RecordHook hook = nullptr;  // guarded by mutex
};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

// One write() per record, so that records of concurrent writers, and of
// other processes appending to the same file, never interleave.
void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere to report a failing log.
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void start(State& s, bool colored) {
  s.startTicks.store(nowTicks());
  s.colored.store(colored);
  s.fd.store(STDERR_FILENO);
  s.level.store(static_cast<int>(Level::kInfo));
  s.prepared = true;
}

}  // namespace

namespace internal {

std::mutex& outputMutex() { return state().mutex; }

void setRecordHook(RecordHook hook) { state().hook = hook; }

}  // namespace internal

void prepare() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.prepared) return;
  start(s, isatty(STDOUT_FILENO) == 1);
}

void resetForTest(bool colored) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  start(s, colored);
}

void setOutput(int fd) { state().fd.store(fd); }

void setLevel(Level level) { state().level.store(static_cast<int>(level)); }

Level level() { return static_cast<Level>(state().level.load()); }

bool enabled(Level level) { return static_cast<int>(level) <= state().level.load(); }

void write(Level level, std::string_view format, const std::vector<std::string>& values) {
  if (!enabled(level)) return;
  State& s = state();
  const std::string message = sprintf(format, values);
  std::string line;
  if (s.colored.load()) {
    const auto elapsed = Clock::duration(nowTicks() - s.startTicks.load());
    line = formatColored(level, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(),
                         message);
  } else {
    line = formatPlain(level, rfc3339Local(std::time(nullptr)), message);
  }
  std::lock_guard lock(s.mutex);
  if (s.hook != nullptr) s.hook(level, message);
  writeAll(s.fd.load(), line);
}

}  // namespace tlog
