// Shared by the system tests of the storage queries, actions and local
// file-system helpers: a fixture that captures the log, record builders, the
// journal as plain word lists, and guards that take the shell away or put a
// defaults file in place for the length of a test step.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/capture.h"
#include "tests/system/sim_fixture.h"

namespace storagetest {

using tlog::CapturedRecord;
using tlog::Level;
using Records = std::vector<CapturedRecord>;
// One run of a simulated tool: its program, then its arguments.
using ToolRun = std::vector<std::string>;

inline CapturedRecord debug(std::string message) { return {Level::kDebug, std::move(message)}; }
inline CapturedRecord info(std::string message) { return {Level::kInfo, std::move(message)}; }
inline CapturedRecord error(std::string message) { return {Level::kError, std::move(message)}; }

inline constexpr char kDefaultsFile[] = "/etc/qz/docker/qzkorvalent-default.conf";
inline const CapturedRecord kNoDefaultsFile =
    error("readDefaultFile: Error occurred while reading config file /etc/qz/docker/qzkorvalent-default.conf");

// A fixture on the simulated stack that also captures the log. The stack is
// empty and the capture clear when a test starts, and no defaults file is in
// place.
class StorageTest : public simtest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    if (IsSkipped()) return;
    inside_ = true;
    ::unlink(kDefaultsFile);
    capture.clear();
  }
  // Only the harness's private copy of the file is ever removed.
  void TearDown() override {
    if (inside_) ::unlink(kDefaultsFile);
  }

  // Every run of every simulated tool since the last reset, in order.
  std::vector<ToolRun> runs() {
    std::vector<ToolRun> out;
    for (const auto& inv : sim.journal()) {
      ToolRun r{inv.program};
      r.insert(r.end(), inv.args.begin(), inv.args.end());
      out.push_back(std::move(r));
    }
    return out;
  }
  // Forgets the journal and the records, e.g. after the set-up of a case.
  void startCase() {
    sim.reset();
    ::unlink(kDefaultsFile);
    capture.clear();
  }

  tlog::Capture capture;

 private:
  bool inside_ = false;
};

// While it lives, PATH names only an empty directory, so that "sh" can't be
// found and no command line runs.
class NoShell {
 public:
  NoShell() {
    const char* old = ::getenv("PATH");
    if (old) saved_ = old;
    char templ[] = "/tmp/noshell.XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    dir_ = templ;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~NoShell() {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
    ::rmdir(dir_.c_str());
  }
  NoShell(const NoShell&) = delete;
  NoShell& operator=(const NoShell&) = delete;

  // The process error of a command line that couldn't start for want of a
  // shell.
  static std::string processError() { return korvalent::runShell("true").err.text(); }

 private:
  std::optional<std::string> saved_;
  std::string dir_;
};

// Calls `f`, with the shell taken away around the call when `noShell`.
template <typename F>
auto callWithShell(bool noShell, F f) {
  if (!noShell) return f();
  NoShell guard;
  return f();
}

// Puts `content` in the defaults file (the fixture removes it again).
inline void writeDefaults(const std::string& content) {
  ::mkdir("/etc/qz", 0755);
  ::mkdir("/etc/qz/docker", 0755);
  simtest::writeFile(kDefaultsFile, content);
}

// Values that the shell would split, expand or run if they were not quoted:
// blanks, both quotes, "$", ";", a backquote, a wildcard and a line feed.
inline const std::string kOddName = "v 1'x\"$HOME;`id`*\nz";
inline const std::string kOddDg = "d g'$PATH;\"q\"";

// dash forks a lone command rather than replacing itself with it; when that
// command dies of a signal the shell reports it on its standard error and
// exits with 128 + the signal number.
inline const std::string kKilledOutput = "Killed\n";
inline const std::string kKilledError = "exit status 137";

}  // namespace storagetest
