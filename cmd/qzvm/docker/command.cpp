// Command execution: runShell and runProgram start a command with
// posix_spawn, collect its standard output and standard error through one
// pipe, and wait for it to end.
#include <errno.h>
#include <fcntl.h>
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

#include "cmd/qzvm/docker/errno_text.h"
#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/process_error.h"

namespace korvalent {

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

// The child's descriptors: stdout and stderr on the pipe's write end, stdin
// from the null device, nothing else. The dup2s come first in case the write
// end itself landed on descriptor 0.
int setUpFileActions(FileActions& fa, int writeEnd) {
  if (!fa.ok()) return ENOMEM;
  if (int rc = posix_spawn_file_actions_adddup2(fa.get(), writeEnd, 1)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(fa.get(), writeEnd, 2)) return rc;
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

// Runs the program at `path` with `argv`, gathers its output until end of
// file and waits for it. No time limit: a command that never ends, or leaves
// a process behind that holds its output, keeps the caller waiting.
CommandResult run(const std::string& path, const std::vector<std::string>& argv) {
  CommandResult result;
  // c_str() would cut such a text short at the NUL and run something else.
  if (holdsNul(path)) {
    result.err = startError(path, EINVAL);
    return result;
  }
  for (const std::string& arg : argv) {
    if (holdsNul(arg)) {
      result.err = startError(path, EINVAL);
      return result;
    }
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.err = Error::Of("pipe2: " + errnoText(errno));
    return result;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  FileActions fa;
  SpawnAttr attr;
  if (int rc = setUpFileActions(fa, writeEnd.get())) {
    result.err = startError(path, rc);
    return result;
  }
  if (int rc = setUpAttr(attr)) {
    result.err = startError(path, rc);
    return result;
  }

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), cargv.data(), environ);
  // Only the child may hold the write end, so that end of file comes when it
  // (and whatever it left behind) has closed it.
  writeEnd.reset();
  if (rc != 0) {
    result.err = startError(path, rc);
    return result;
  }

  int readErr = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErr = errno;
      break;
    }
  }
  readEnd.reset();

  int status;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.err = Error::Of("wait: " + errnoText(errno));
    return result;
  }
  result.err = processError(status);
  // Output that could not be read in full is no success.
  if (!result.err && readErr != 0) result.err = Error::Of("read: " + errnoText(readErr));
  return result;
}

}  // namespace

CommandResult runShell(const std::string& line) {
  std::optional<std::string> sh = findShell();
  if (!sh) return CommandResult{"", Error::Of("exec: \"sh\": executable file not found in $PATH")};
  return run(*sh, {"sh", "-c", line});
}

CommandResult runProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(path, argv);
}

}  // namespace korvalent
