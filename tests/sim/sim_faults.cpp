// Faults of the simulated tools.
#include "tests/sim/sim_faults.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "tests/sim/sim_text.h"

namespace qzsim {

bool faultMatches(const Fault& f, const std::string& tool, const std::vector<std::string>& args) {
  if (f.tool != tool) return false;
  if (f.match.empty()) return true;
  // std::search looks for f.match as an unbroken run anywhere in args, so {"-s","import"} hits
  // {"x","-s","import"} but not {"-s","x","import"}.
  return std::search(args.begin(), args.end(), f.match.begin(), f.match.end()) != args.end();
}

std::optional<Fault> takeFault(State& st, const std::string& tool,
                               const std::vector<std::string>& args, bool& changed) {
  // Faults are tried in the order they were added, so an earlier fault shadows a later one that
  // matches the same run.
  for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
    if (!faultMatches(*it, tool, args)) continue;
    if (it->every > 1) {
      // The count lives in the state, so a share is exact across runs.
      ++it->matched;
      changed = true;
      // With every = 3 the count reaches 1 and 2 without firing and the search goes on to later
      // faults; it fires at 3, 6 and so on. `changed` is set on each counted match, fired or not.
      if (it->matched % it->every != 0) continue;
    }
    // The copy is taken before erase, since erase invalidates `it`; the loop returns right after.
    Fault f = *it;
    if (f.once) {
      st.faults.erase(it);
      changed = true;
    }
    return f;
  }
  return std::nullopt;
}

std::optional<int> signalNumber(const std::string& text) {
  if (auto n = parseCount(text)) {
    // Any number from 1 to 64 is accepted whether or not it has a name below, so "34" passes while
    // "0" and "65" don't.
    if (*n >= 1 && *n <= 64) return static_cast<int>(*n);
    return std::nullopt;
  }
  static const std::pair<const char*, int> kNames[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
      {"TRAP", SIGTRAP}, {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},
      {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},
      {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"STKFLT", SIGSTKFLT},
      {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},
      {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU}, {"URG", SIGURG},   {"XCPU", SIGXCPU},
      {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
      {"IO", SIGIO},     {"PWR", SIGPWR},   {"SYS", SIGSYS}};
  // Names match case-sensitively after an optional SIG prefix, so "TERM" and "SIGTERM" agree but
  // "term" is unknown.
  std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
  for (const auto& [n, number] : kNames) {
    if (name == n) return number;
  }
  return std::nullopt;
}

Fault parseFault(const std::vector<std::string>& words) {
  if (words.empty()) throw ToolError{"fault needs a tool name"};
  Fault f;
  f.tool = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // value() moves i onto the value, so words[i] in the error messages below quotes the value,
    // not the option.
    auto value = [&]() -> const std::string& {
      if (i + 1 == words.size()) throw ToolError{"fault option " + w + " needs a value"};
      return words[++i];
    };
    if (w == "--match") {
      f.match.push_back(value());
    } else if (w == "--stdout" || w == "--stderr") {
      auto text = unescape(value());
      if (!text) throw ToolError{"bad escape in " + words[i]};
      // Outputs keep command-line order and are written in that order to descriptor 1 or 2 before
      // any other effect of the fault.
      f.output.emplace_back(w == "--stdout" ? 1 : 2, *text);
    } else if (w == "--exit") {
      auto n = parseCount(value());
      if (!n || *n > 255) throw ToolError{"--exit takes a status from 0 to 255"};
      f.exitStatus = static_cast<int>(*n);
    } else if (w == "--signal") {
      auto n = signalNumber(value());
      if (!n) throw ToolError{"unknown signal " + words[i]};
      f.signal = *n;
    } else if (w == "--core") {
      f.core = true;
    } else if (w == "--hang") {
      f.hang = true;
    } else if (w == "--once") {
      f.once = true;
    } else if (w == "--delay") {
      auto n = parseCount(value());
      if (!n || *n > 3600000) throw ToolError{"--delay takes milliseconds from 0 to 3600000"};
      f.delayMs = *n;
    } else if (w == "--every") {
      auto n = parseCount(value());
      if (!n || *n < 1) throw ToolError{"--every takes a count of at least 1"};
      f.every = *n;
    } else {
      throw ToolError{"unknown fault option " + w};
    }
  }
  return f;
}

void sleepFor(int64_t ms) {
  // ms is split into seconds and nanoseconds, 1500 giving 1 s and 500000000 ns; nanosleep writes
  // the time still left back into `left`, so an interrupted sleep resumes with only the rest.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void hangUntilReleased(const std::string& tool) {
  mkdir(kHangDir, 0755);
  // The name TOOL.PID is what hangingRuns splits and checks against /proc/PID/exe. If the file
  // can't be created, the stat below fails at once and the run goes on.
  std::string path = std::string(kHangDir) + "/" + tool + "." + std::to_string(getpid());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  struct stat sb;
  while (stat(path.c_str(), &sb) == 0) usleep(2000);
}

void dieBySignal(int sig, bool core) {
  // The core, if any, goes to the state directory, not to the caller's
  // working directory.
  mkdir(kCoreDir, 0755);
  // If the core directory can't be entered, no core is asked for.
  if (chdir(kCoreDir) != 0) core = false;
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  // Without a core, a soft limit of 0 suppresses one; with a core, both limits are raised to
  // unlimited, and if raising the hard limit is refused, the soft limit is set to the existing
  // hard limit instead.
  limit.rlim_cur = core ? limit.rlim_max : 0;
  if (core) limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &limit) != 0 && core) {
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
  }
  // The default action and an unblocked signal make raise() take the signal's default effect,
  // whatever handler or mask the process inherited.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace qzsim
