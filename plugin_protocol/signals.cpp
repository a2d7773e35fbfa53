// Signal handling of the service process, on one thread that waits for the
// signals every other thread blocks.
#include "plugin_protocol/signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace plugin_protocol {

namespace {

// These are blocked in every thread and taken by sigwait in the waiting thread. std::abort
// unblocks and raises SIGABRT itself, so only an abort sent from outside is caught here.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGABRT};
// Set to SIG_IGN for the whole process, so they are ignored in threads that don't block them too.
// The child-status signal is deliberately absent.
constexpr int kIgnoredSignals[] = {SIGPIPE,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGWINCH,
                                   SIGURG,   SIGIO,   SIGPWR,  SIGSYS,  SIGXCPU,   SIGXFSZ};

// The whole file, or "" when it can't be read.
std::string readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Only trailing newlines and spaces go, e.g. "signals\n" becomes "signals".
std::string trimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Unknown letters are kept as they are, such as the '?' used when the stat file can't be read.
std::string stateName(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return std::string(1, state);
  }
}

// Retries after EINTR and gives up silently on any other failure, since the process ends right
// after and has nowhere to report it.
void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The set arrives by value, a copy of the blocked set. A failed sigwait is retried; any signal
// that does arrive ends the process, and only quit and abort print the report first.
void waitForSignals(sigset_t set) {
  ::pthread_setname_np(::pthread_self(), "signals");
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig == SIGQUIT || sig == SIGABRT) writeAll(STDERR_FILENO, threadReport(sig));
    // At once: no clean-up, no waiting for running commands; the socket file
    // stays and the next start replaces it.
    ::_exit(2);
  }
}

}  // namespace

std::string threadReport(int signal) {
  // sigabbrev_np gives null for a number it doesn't know; the number itself is used then, e.g.
  // "SIG99".
  const char* abbrev = sigabbrev_np(signal);
  std::string report = "SIG" + std::string(abbrev ? abbrev : std::to_string(signal)) + ": threads of process " +
                       std::to_string(::getpid()) + ":\n";
  std::vector<long> tids;
  // Every entry not starting with '.' is a thread id; if the directory can't be opened, the report
  // just says 0 threads.
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') tids.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
    ::closedir(dir);
  }
  // readdir gives no order, so the ids are sorted to keep the report stable.
  std::sort(tids.begin(), tids.end());
  for (long tid : tids) {
    const std::string base = "/proc/self/task/" + std::to_string(tid) + "/";
    std::string name = trimLine(readSmallFile(base + "comm"));
    std::string stat = readSmallFile(base + "stat");
    // The state follows the name in parentheses, which may hold anything.
    size_t close = stat.rfind(')');
    // For "12 (a) b) S 1", rfind finds the last ')' and close + 2 holds 'S'; with no ')' or too
    // short a text, '?' is used.
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string wchan = trimLine(readSmallFile(base + "wchan"));
    report += "thread " + std::to_string(tid) + " [" + name + "] " + stateName(state);
    if (!wchan.empty() && wchan != "0") report += " in " + wchan;
    report += "\n";
  }
  report += std::to_string(tids.size()) + " threads\n";
  return report;
}

// The blocking has to come before the thread starts, because the new thread inherits the mask and
// sigwait only takes signals that are blocked.
void installSignalHandling() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : kEndingSignals) ::sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  for (int sig : kIgnoredSignals) ::sigaction(sig, &ignore, nullptr);

  // Detached: the thread runs until it calls _exit.
  std::thread(waitForSignals, set).detach();
}

}  // namespace plugin_protocol
