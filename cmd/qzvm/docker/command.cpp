// Command execution: runShell and runProgram start a command with
// posix_spawn, collect its standard output and standard error through one
// pipe, and wait for it to end.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errno_text.h"
#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/process_error.h"

namespace korvalent {

using base::errnoText;

namespace {

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Error startError(const std::string& path, int err) {
  return Error::Of("fork/exec " + path + ": " + errnoText(err));
}

// The first "sh" on PATH that exists (links followed), is not a directory and
// has an execute bit. Looked up at every call, so a change of PATH or of the
// installed shell counts at once.
std::optional<std::string> findShell() {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  std::string_view path(env);
  if (path.empty()) return std::nullopt;
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/sh";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// The child's descriptors: stdout on the pipe's write end, stderr on the
// same end or on its own pipe, stdin from the null device, nothing else. The
// dup2s come first in case a write end itself landed on descriptor 0.
int setUpFileActions(FileActions& fa, int outEnd, int errEnd) {
  if (!fa.ok()) return ENOMEM;
  if (int rc = posix_spawn_file_actions_adddup2(fa.get(), outEnd, 1)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(fa.get(), errEnd, 2)) return rc;
  if (int rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)) return rc;
  return posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
}

// An empty signal mask and every signal at its default, whatever the service
// blocks or ignores.
int setUpAttr(SpawnAttr& attr) {
  if (!attr.ok()) return ENOMEM;
  sigset_t none;
  sigemptyset(&none);
  // Every bit, not sigfillset: that leaves out the two signals the C library
  // keeps for itself, and posix_spawn would then leave them ignored in the
  // command.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(attr.get(), &all)) return rc;
  return posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Reads every pipe in `ends` to end of file, appending to the matching
// buffer, so that a command that writes much on either stream never blocks.
// Returns the first read error, or 0.
int drain(std::vector<Fd*> ends, std::vector<std::string*> buffers) {
  char buf[64 * 1024];
  int readErr = 0;
  std::vector<pollfd> polls;
  for (Fd* end : ends) polls.push_back(pollfd{end->get(), POLLIN, 0});
  size_t open = polls.size();
  while (open > 0) {
    if (polls.size() > 1 && ::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || (polls.size() > 1 && polls[i].revents == 0)) continue;
      ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n > 0) {
        buffers[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && readErr == 0) readErr = errno;
      ends[i]->reset();
      polls[i].fd = -1;
      --open;
    }
  }
  return readErr;
}

// Runs the program at `path` with `argv`, gathers its output until end of
// file and waits for it. With `apart`, standard error is gathered on its own
// instead of with standard output. No time limit: a command that never ends,
// or leaves a process behind that holds its output, keeps the caller waiting.
SplitOutput run(const std::string& path, const std::vector<std::string>& argv, bool apart) {
  SplitOutput result;
  // c_str() would cut such a text short at the NUL and run something else.
  if (holdsNul(path)) {
    result.procErr = startError(path, EINVAL);
    return result;
  }
  for (const std::string& arg : argv) {
    if (holdsNul(arg)) {
      result.procErr = startError(path, EINVAL);
      return result;
    }
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.procErr = startError(path, errno);
    return result;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  Fd errRead(-1);
  Fd errWrite(-1);
  if (apart) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.procErr = startError(path, errno);
      return result;
    }
    errRead.adopt(fds[0]);
    errWrite.adopt(fds[1]);
  }

  FileActions fa;
  SpawnAttr attr;
  if (int rc = setUpFileActions(fa, writeEnd.get(), apart ? errWrite.get() : writeEnd.get())) {
    result.procErr = startError(path, rc);
    return result;
  }
  if (int rc = setUpAttr(attr)) {
    result.procErr = startError(path, rc);
    return result;
  }

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), cargv.data(), environ);
  // Only the child may hold the write ends, so that end of file comes when
  // it (and whatever it left behind) has closed them.
  writeEnd.reset();
  errWrite.reset();
  if (rc != 0) {
    result.procErr = startError(path, rc);
    return result;
  }

  int readErr = apart ? drain({&readEnd, &errRead}, {&result.out, &result.err})
                      : drain({&readEnd}, {&result.out});

  int status;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.procErr = Error::Of("wait " + path + ": " + errnoText(errno));
    return result;
  }
  result.procErr = processError(status);
  // Output that could not be read in full is no success.
  if (!result.procErr && readErr != 0) result.procErr = Error::Of("read " + path + ": " + errnoText(readErr));
  return result;
}

const char kNoShell[] = "exec: \"sh\": executable file not found in $PATH";

}  // namespace

CommandResult runShell(const std::string& line) {
  std::optional<std::string> sh = findShell();
  if (!sh) return CommandResult{"", Error::Of(kNoShell)};
  SplitOutput r = run(*sh, {"sh", "-c", line}, false);
  return CommandResult{std::move(r.out), std::move(r.procErr)};
}

SplitOutput runShellApart(const std::string& line) {
  std::optional<std::string> sh = findShell();
  if (!sh) return SplitOutput{"", "", Error::Of(kNoShell)};
  return run(*sh, {"sh", "-c", line}, true);
}

CommandResult runProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  SplitOutput r = run(path, argv, false);
  return CommandResult{std::move(r.out), std::move(r.procErr)};
}

}  // namespace korvalent
