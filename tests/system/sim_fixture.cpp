// Support for system tests: SimStack over qzsim-ctl, and the helpers.
#include "tests/system/sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/sim/sim_system.h"
#include "tests/sim/sim_text.h"

// `environ` is handed to posix_spawnp, so each child started by run gets the test process's
// environment as it is at the time of the call.
extern char** environ;

namespace simtest {

namespace {

constexpr char kCtl[] = "/usr/sbin/qzsim-ctl";

// Taking the descriptor by reference lets this set the caller's slot to -1, which run's poll loop
// reads as "this pipe end is finished"; calling it again on the same slot does nothing.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A write to a pipe whose reader is gone fails with EPIPE instead of killing
// the test. SIGPIPE is blocked only around the write, not ignored: an
// ignored signal would be inherited by the programs that tests start.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = write(fd, data, size);
  if (n < 0 && errno == EPIPE) {
    timespec zero{0, 0};
    // A SIGPIPE raised by the failed write stays pending while blocked; taking it here with a zero
    // timeout stops it from being delivered when the old mask comes back.
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

// Both must hold: the qzsim::kMarkerFile path exists and kCtl is executable. SimTest::SetUp skips
// every test when either is missing.
bool insideHarness() {
  return pathExists(qzsim::kMarkerFile) && access(kCtl, X_OK) == 0;
}

// The path is fixed at build time; an empty result makes ServiceSimTest::SetUp skip the test.
std::string serviceBinary() {
#ifdef TARNWEL_SERVICE_BINARY
  return TARNWEL_SERVICE_BINARY;
#else
  return "";
#endif
}

void ServiceSimTest::SetUp() {
  SimTest::SetUp();
  // GTEST_SKIP in the base SetUp only returns from that function, so this check is what stops the
  // binary lookup from running after a skip.
  if (IsSkipped()) return;
  binary_ = serviceBinary();
  if (binary_.empty()) GTEST_SKIP() << "the service binary was not built";
}

RunResult run(const std::vector<std::string>& argv, const std::string& input, bool mergeStderr) {
  if (argv.empty()) throw std::runtime_error("run: no program");
  // err starts at -1, so with mergeStderr its ends count as already closed: closeFd ignores them
  // and the poll loop never watches them. Every pipe is O_CLOEXEC, so the child keeps only the
  // copies dup2'd onto 0, 1 and 2.
  int in[2], out[2], err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      (!mergeStderr && pipe2(err, O_CLOEXEC) != 0)) {
    throw std::runtime_error(std::string("run: pipe: ") + strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // When merged, descriptors 1 and 2 share one pipe, so stdout and stderr text lands in `out` in
  // the order the child wrote it.
  posix_spawn_file_actions_adddup2(&actions, mergeStderr ? out[1] : err[1], 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends; if it kept out[1] open, reading out[0] would never
  // reach end of file.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    throw std::runtime_error("run: cannot start " + argv[0] + ": " + strerror(rc));
  }
  // Feed the input and drain both outputs together, so that no side blocks.
  RunResult result;
  size_t written = 0;
  // With no input, stdin is closed at once, so the child sees end of file immediately and the loop
  // never polls a write end that has nothing to send.
  if (input.empty()) closeFd(in[1]);
  // The loop runs until stdin is fully written or has failed, and both outputs have reached end of
  // file. For example, with input "abc": one POLLOUT writes 3 bytes, written == 3 closes in[1],
  // and reads keep appending until read returns 0.
  while (in[1] >= 0 || out[0] >= 0 || err[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    // A timeout of -1 waits with no limit, so a child that keeps its output open keeps run
    // waiting. EINTR retries the poll; any other poll error ends the loop with whatever has been
    // read so far.
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        // Only the unsent tail is written; after a short write, the rest goes on a later POLLOUT.
        // A failed write, such as EPIPE when the child exits without reading, closes stdin instead
        // of throwing.
        ssize_t w = writeNoSigpipe(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) closeFd(in[1]);
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // End of file or a real read error retires that stream; EINTR leaves it open for the next
        // poll.
        closeFd(fds[i].fd == out[0] ? out[0] : err[0]);
      }
    }
  }
  int status = 0;
  // The child is reaped even if a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run killed by a signal keeps exitStatus at -1, so ok() is false for it.
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

RunResult shell(const std::string& line, bool mergeStderr) {
  return run({"sh", "-c", line}, "", mergeStderr);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
  // open's mode applies only when it creates the file, and the umask reduces it; fchmod sets
  // exactly `mode`, also on a file that already existed.
  fchmod(fd, mode);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin forever.
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

bool pathExists(const std::string& path) {
  struct stat sb;
  // lstat does not follow a final link, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &sb) == 0;
}

bool isMountPoint(const std::string& path) { return qzsim::isMountPoint(path); }

std::string SimStack::ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kCtl};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  if (!r.ok()) {
    std::string words;
    // Each argument is shown through displayWord; r.err holds only stderr, because run is called
    // without merging.
    for (const auto& a : args) words += " " + qzsim::displayWord(a);
    throw std::runtime_error("qzsim-ctl" + words + " failed: " + r.err);
  }
  return r.out;
}

void SimStack::reset() { ctl({"reset"}); }

void SimStack::addDiskGroup(const std::string& name, const DiskGroupOptions& options) {
  std::vector<std::string> args{"dg-add", name};
  if (options.shared) args.push_back("--shared");
  if (options.onDisksOnly) args.push_back("--on-disks");
  if (options.loop) args.push_back("--loop");
  ctl(args);
}

void SimStack::addVolume(const std::string& dg, const std::string& name,
                         const VolumeOptions& options) {
  std::vector<std::string> args{"vol-add", dg, name, "--size", options.size};
  // An unset `loop` adds no flag and leaves the choice to the disk group; true sends --loop and
  // false sends --dir.
  if (options.loop) args.push_back(*options.loop ? "--loop" : "--dir");
  if (!options.device) args.push_back("--no-device");
  if (!options.fileSystem) args.push_back("--no-fs");
  if (!options.instantOff) args.push_back("--no-instant-off");
  if (!options.layout.empty()) args.insert(args.end(), {"--layout", options.layout});
  for (const auto& t : options.tags) args.insert(args.end(), {"--tag", t});
  for (const auto& a : options.attrs) args.insert(args.end(), {"--attr", a});
  if (options.listedLength) args.insert(args.end(), {"--listed-length", *options.listedLength});
  ctl(args);
}

void SimStack::setCacheArea(bool present) { ctl({"cache-area", present ? "on" : "off"}); }

void SimStack::setCacheAreaLines(int lines) {
  ctl({"cache-area", "lines", std::to_string(lines)});
}

void SimStack::registerClusterMount(const std::string& dir, const std::string& dg,
                                    const std::string& vol, const std::string& serviceGroup) {
  std::vector<std::string> args{"register", dir, dg, vol};
  if (!serviceGroup.empty()) args.push_back(serviceGroup);
  ctl(args);
}

void SimStack::fault(const Fault& f) {
  const qzsim::Fault& s = f.what;
  std::vector<std::string> args{"fault", s.tool};
  for (const auto& w : s.match) args.insert(args.end(), {"--match", w});
  for (const auto& [fd, text] : s.output) {
    // Output number 1 becomes --stdout and anything else --stderr. Each text goes through
    // qzsim::escape, and the texts keep the order they were added in.
    args.insert(args.end(), {fd == 1 ? "--stdout" : "--stderr", qzsim::escape(text)});
  }
  if (s.exitStatus) args.insert(args.end(), {"--exit", std::to_string(*s.exitStatus)});
  if (s.signal != 0) args.insert(args.end(), {"--signal", std::to_string(s.signal)});
  if (s.core) args.push_back("--core");
  if (s.delayMs != 0) args.insert(args.end(), {"--delay", std::to_string(s.delayMs)});
  if (s.hang) args.push_back("--hang");
  // Default values (every 1, no delay, no signal) add no flags, so qzsim-ctl applies its own
  // defaults.
  if (s.every != 1) args.insert(args.end(), {"--every", std::to_string(s.every)});
  if (s.once) args.push_back("--once");
  ctl(args);
}

void SimStack::clearFaults() { ctl({"clear-faults"}); }

void SimStack::release(const std::string& tool) { ctl({"release", tool}); }

void SimStack::waitHanging(const std::string& tool, int count, int timeoutMs) {
  ctl({"wait-hang", tool, std::to_string(count), std::to_string(timeoutMs)});
}

std::vector<Invocation> SimStack::journal(const std::string& program) {
  // The whole journal is fetched and parsed on every call; filtering happens here.
  auto all = qzsim::parseJournal(ctl({"journal"}));
  if (program.empty()) return all;
  std::vector<Invocation> some;
  // A slash means a full path, compared with `program`; otherwise the base name from tool() is
  // compared. For example, "/usr/sbin/qzprint" and "qzprint" select the same runs.
  bool byPath = program.find('/') != std::string::npos;
  for (auto& inv : all) {
    if (byPath ? inv.program == program : inv.tool() == program) some.push_back(std::move(inv));
  }
  return some;
}

void SimStack::clearJournal() { ctl({"clear-journal"}); }

qzsim::State SimStack::state() {
  auto st = qzsim::State::fromJson(ctl({"state"}));
  // An empty optional from fromJson means the output could not be parsed.
  if (!st) throw std::runtime_error("qzsim-ctl state: unreadable state");
  return *st;
}

std::optional<qzsim::Volume> SimStack::volume(const std::string& dg, const std::string& name) {
  qzsim::State st = state();
  const qzsim::Volume* v = st.findVol(dg, name);
  if (!v) return std::nullopt;
  // The volume is copied out because `v` points into the local `st`, which is gone once this
  // returns.
  return *v;
}

bool SimStack::ioCachingEnabled(const std::string& dir) {
  auto dirs = state().ioCaching;
  return std::find(dirs.begin(), dirs.end(), dir) != dirs.end();
}

void SimTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so reset runs only inside the harness; there it gives each test
  // an empty stack.
  if (!insideHarness()) GTEST_SKIP() << "needs the harness (tests/harness/harness.sh) and root";
  sim.reset();
}

}  // namespace simtest
