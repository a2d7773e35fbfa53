/*
 * Tests for runShell, runShellApart and runProgram, each run against a real shell and real
 * programs under /usr/bin and /bin. They check that output arrives whole and in order, the texts
 * for exit statuses and signals, the command's three descriptors, its signal mask, the search for
 * "sh" on PATH, refusal of NUL bytes and failures to start. The Command fixture gives each test a
 * fresh temporary directory and puts PATH back afterwards, since many tests change it. The
 * RunShellApart tests use no fixture, so the one that changes PATH restores it itself.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A temporary directory, and PATH put back as it was after each test.
class Command : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's of tmpl in place, so dir_ gets the created name. PATH is saved only
  // when set, so TearDown can tell "unset" from "empty"; the search treats both as "no shell", but
  // they are tested separately.
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwel-command-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
  }
  // Restores PATH exactly: unset again if it was unset before the test, otherwise its old value.
  // Then removes the whole temporary tree.
  void TearDown() override {
    if (oldPath_) {
      setenv("PATH", oldPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    fs::remove_all(dir_);
  }

  // The temporary ofstream is flushed and closed at the end of its statement, before chmod. The
  // mode decides what the search accepts: 0644 has no execute bit, while 0744 and 0755 do.
  void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  std::string dir_;
  std::optional<std::string> oldPath_;
};

// Both streams go through one pipe, so lines keep the order in which the shell wrote them,
// whatever the stream.
TEST_F(Command, OutputAndStandardErrorInOneBufferInOrder) {
  CommandResult r = runShell("echo one >&2; echo two; echo three >&2");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST_F(Command, ProcessErrorTexts) {
  // An empty error means success, so r.err.failed() must be false and its text empty.
  struct Case {
    std::string line;
    std::string output;
    std::string error;  // empty: success
  } cases[] = {
      {"echo out; echo err >&2; exit 2", "out\nerr\n", "exit status 2"},
      {"exit 1", "", "exit status 1"},
      {"exit 255", "", "exit status 255"},
      {"exit 0", "", ""},
      {"echo before; kill -9 $$", "before\n", "signal: killed"},
      {"kill -15 $$", "", "signal: terminated"},
      {"kill -2 $$", "", "signal: interrupt"},
      {"kill -1 $$", "", "signal: hangup"},
      {"kill -10 $$", "", "signal: user defined signal 1"},
      {"ulimit -c 0; kill -6 $$", "", "signal: aborted"},
      {"kill -34 $$", "", "signal: signal 34"},
      // A pipeline's status is its last stage's.
      {"false | true", "", ""},
      {"true | false", "", "exit status 1"},
      {"echo x | grep -c x", "1\n", ""},
  };
  // The "ulimit -c 0" before SIGABRT stops a core from being written, so the expected text has no
  // " (core dumped)" suffix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandResult r = runShell(c.line);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err.failed(), !c.error.empty());
    EXPECT_EQ(r.err.text(), c.error);
  }
}

// Why this machine writes no core for a command that raises its limit, or
// nothing when it should write one.
std::optional<std::string> whyNoCore() {
  // Only the first line of core_pattern counts. The function returns a reason when the pattern
  // pipes to a program, names an absolute place whose directory this process cannot write, or the
  // hard core limit is 0. Otherwise it returns nullopt, and a core is expected.
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  if (!pattern.empty() && pattern[0] == '|') return "core_pattern pipes to a program: " + pattern;
  if (!pattern.empty() && pattern[0] == '/' &&
      access(fs::path(pattern).parent_path().c_str(), W_OK) != 0) {
    return "core_pattern names a place that can't be written: " + pattern;
  }
  struct rlimit lim;
  if (getrlimit(RLIMIT_CORE, &lim) == 0 && lim.rlim_max == 0) return "the hard core size limit is 0";
  return std::nullopt;
}

TEST_F(Command, CoreDumpedIsAppended) {
  // In our own directory, for a core_pattern that names a file in the
  // working directory; the soft limit raised to the hard one.
  const std::string prefix = "cd " + shellQuote(dir_) + " && ulimit -c \"$(ulimit -H -c)\" && ";
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {prefix + "kill -ABRT $$", "signal: aborted (core dumped)"},
      {prefix + "kill -SEGV $$", "signal: segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandResult r = runShell(c.line);
    // Example: "signal: aborted" plus the suffix equals the expected text, so no core was written.
    // The test is skipped only when whyNoCore gives a reason; otherwise the EXPECT below fails.
    if (r.err.text() + " (core dumped)" == c.error) {
      if (std::optional<std::string> why = whyNoCore()) GTEST_SKIP() << "no core written here: " << *why;
    }
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(Command, StandardInputIsEmpty) {
  // Give the test process a standard input that never ends: a command that
  // inherited it would wait until the timeout kills it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int savedIn = dup(0);
  // The write end stays open in this process, so a cat reading the inherited stdin would never see
  // end of file. timeout would then kill it and print status 124. With /dev/null, cat ends at once
  // with 0.
  ASSERT_EQ(dup2(fds[0], 0), 0);
  CommandResult r = runShell("timeout 5 cat; echo status $?");
  // Standard input is restored before any expectation is checked, so later tests read the original
  // stdin.
  dup2(savedIn, 0);
  close(savedIn);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "status 0\n");
}

TEST_F(Command, DescriptorsOfTheCommand) {
  // In merged mode, descriptors 1 and 2 must name the same pipe, so links[1] equals links[2].
  CommandResult r = runShell("readlink /proc/self/fd/0 /proc/self/fd/1 /proc/self/fd/2");
  ASSERT_FALSE(r.err) << r.err.text();
  std::vector<std::string> links = splitSpace(r.output);
  ASSERT_EQ(links.size(), 3u) << r.output;
  EXPECT_EQ(links[0], "/dev/null");
  EXPECT_THAT(links[1], StartsWith("pipe:["));
  EXPECT_EQ(links[1], links[2]);
}

TEST_F(Command, InheritsNoOtherDescriptor) {
  // Made the ordinary way, without close-on-exec, as a careless library would.
  std::string file = dir_ + "/held";
  int fileFd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  int listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = dir_ + "/s.sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listenFd, 1), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Each descriptor is at least 3 and has no close-on-exec flag. Only the spawn's closing of every
  // descriptor from 3 up can then keep them out of the command.
  for (int fd : {fileFd, listenFd, pipeFds[0], pipeFds[1]}) {
    ASSERT_GE(fd, 3);
    ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }

  CommandResult r = runShell("ls /proc/self/fd");

  for (int fd : {fileFd, listenFd, pipeFds[0], pipeFds[1]}) close(fd);
  EXPECT_FALSE(r.err) << r.err.text();
  // 0, 1 and 2, and 3: the directory that ls itself opened to list.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

TEST_F(Command, SignalMaskAndDispositionsReset) {
  sigset_t term;
  sigset_t oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The child would otherwise inherit the calling thread's blocked SIGTERM and the ignored SIGPIPE
  // and SIGUSR1. The command's status lines must show empty masks.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe;
  struct sigaction oldUsr1;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGUSR1, &ignore, &oldUsr1);

  CommandResult r = runShell("grep -E '^Sig(Blk|Ign):' /proc/self/status");

  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Command, WaitsForBackgroundProcessHoldingOutput) {
  auto start = std::chrono::steady_clock::now();
  // The background subshell holds the pipe's write end, and run reads until end of file. So "late"
  // is collected, and the call lasts at least 300 ms.
  CommandResult r = runShell("(sleep 0.3; echo late) & echo early");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "early\nlate\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST_F(Command, LargeOutputArrivesWhole) {
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  // 200,000 lines come to more than 1 MiB, far more than a pipe holds.
  ASSERT_GT(want.size(), 1u << 20);
  // Both streams fill up, so a reader that drained one would deadlock.
  CommandResult r = runShell("seq 1 200000; seq 1 200000 >&2");
  EXPECT_FALSE(r.err) << r.err.text();
  // The size is compared first, and == goes through EXPECT_TRUE. A mismatch then reports lengths
  // instead of printing two megabytes of text.
  EXPECT_EQ(r.output.size(), 2 * want.size());
  EXPECT_TRUE(r.output == want + want);
}

TEST_F(Command, ShellGetsBareNameAndWholeLine) {
  // A fixed PATH makes sure a real shell is found. run passes the bare "sh" as argv[0] and the
  // line as the single -c argument, so $0 is "sh" and $# is 0.
  setenv("PATH", "/usr/bin:/bin", 1);
  CommandResult r = runShell("printf '[%s]' \"$0\" \"$#\"; echo");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "[sh][0]\n");
}

TEST_F(Command, KeepsEnvironmentAndWorkingDirectory) {
  // A value with a space and a quote must reach the command unchanged through environ. pwd must
  // match the test's own directory, because run never changes directory.
  setenv("TARNWEL_TEST_VALUE", "a b'c", 1);
  CommandResult r = runShell("printf '%s|' \"$TARNWEL_TEST_VALUE\"; pwd");
  unsetenv("TARNWEL_TEST_VALUE");
  EXPECT_EQ(r.output, "a b'c|" + fs::current_path().string() + "\n");
}

TEST_F(Command, ShellNotOnPath) {
  std::string marker = dir_ + "/marker";
  // Unset and empty PATH must both fail before anything starts; the missing marker file proves the
  // touch never ran.
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    if (unset) {
      unsetenv("PATH");
    } else {
      setenv("PATH", "", 1);
    }
    CommandResult r = runShell("/usr/bin/touch " + shellQuote(marker));
    EXPECT_EQ(r.err.text(), "exec: \"sh\": executable file not found in $PATH");
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(fs::exists(marker));
    // Programs run by path don't need the search.
    CommandResult p = runProgram("/bin/echo", {"still", "runs"});
    EXPECT_FALSE(p.err) << p.err.text();
    EXPECT_EQ(p.output, "still runs\n");
  }
}

// First case: dir/sh is a directory, plain/sh has no execute bit, missing has no sh, and
// dangling/sh points nowhere. Then good/sh prints "good -c" and execs /bin/sh, which prints "ran".
// Second: stat follows link/sh to good/sh. Third: later comes first and wins.
TEST_F(Command, SearchSkipsUnfitCandidates) {
  // Each directory has an "sh" that isn't a shell to run, except "good",
  // whose sh says who it is and then is the real shell.
  fs::create_directories(dir_ + "/dir/sh");
  fs::create_directories(dir_ + "/plain");
  writeFile(dir_ + "/plain/sh", "#!/bin/sh\necho wrong-plain\n", 0644);
  fs::create_directories(dir_ + "/dangling");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling/sh");
  fs::create_directories(dir_ + "/good");
  writeFile(dir_ + "/good/sh", "#!/bin/sh\necho \"good $1\"\nexec /bin/sh \"$@\"\n", 0744);
  fs::create_directories(dir_ + "/link");
  fs::create_symlink(dir_ + "/good/sh", dir_ + "/link/sh");
  fs::create_directories(dir_ + "/later");
  writeFile(dir_ + "/later/sh", "#!/bin/sh\necho wrong-later\n", 0755);

  struct Case {
    std::string path;
    std::string output;
  } cases[] = {
      {dir_ + "/dir:" + dir_ + "/plain:" + dir_ + "/missing:" + dir_ + "/dangling:" + dir_ + "/good:" + dir_ +
           "/later",
       "good -c\nran\n"},
      {dir_ + "/link:" + dir_ + "/later", "good -c\nran\n"},
      {dir_ + "/later:" + dir_ + "/good", "wrong-later\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("PATH", c.path.c_str(), 1);
    CommandResult r = runShell("echo ran");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.output, c.output);
  }

  // Only unfit candidates remain on PATH, so the search ends with the not-found error.
  setenv("PATH", (dir_ + "/dir:" + dir_ + "/plain").c_str(), 1);
  CommandResult r = runShell("echo ran");
  EXPECT_EQ(r.err.text(), "exec: \"sh\": executable file not found in $PATH");
  EXPECT_EQ(r.output, "");
}

TEST_F(Command, EmptyPathElementIsTheWorkingDirectory) {
  writeFile(dir_ + "/sh", "#!/bin/sh\necho dot-sh \"$1\"\n", 0755);
  fs::path oldCwd = fs::current_path();
  fs::current_path(dir_);
  // A leading colon and a double colon each make an empty element, which means ".". So the fixture
  // directory's sh runs and prints its first argument, "-c".
  for (const char* path : {":/usr/bin:/bin", "/nonexistent::/usr/bin"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    CommandResult r = runShell("true");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.output, "dot-sh -c\n");
  }
  // Restores the working directory so later tests and TearDown's removal of dir_ see the original
  // one.
  fs::current_path(oldCwd);
}

TEST_F(Command, NulByteFailsWithNothingRun) {
  setenv("PATH", "/usr/bin:/bin", 1);
  std::string marker = dir_ + "/marker";
  std::string touch = "/usr/bin/touch " + shellQuote(marker);

  // With PATH fixed, the shell found is /usr/bin/sh, and the error names that path. The NUL is
  // refused before any spawn.
  CommandResult r = runShell(touch + std::string("\0", 1) + "; echo x");
  EXPECT_EQ(r.err.text(), "fork/exec /usr/bin/sh: invalid argument");
  EXPECT_EQ(r.output, "");

  r = runProgram("/usr/bin/touch", {marker + std::string("\0x", 2)});
  EXPECT_EQ(r.err.text(), "fork/exec /usr/bin/touch: invalid argument");
  EXPECT_EQ(r.output, "");

  r = runProgram("/usr/bin/touch", {marker, std::string("\0", 1)});
  EXPECT_EQ(r.err.text(), "fork/exec /usr/bin/touch: invalid argument");

  // The length of 17 keeps the NUL and "/x" inside the string. The error text carries the whole
  // path as given.
  r = runProgram(std::string("/usr/bin/touch\0/x", 17), {marker});
  EXPECT_EQ(r.err.text(), "fork/exec " + std::string("/usr/bin/touch\0/x", 17) + ": invalid argument");

  EXPECT_FALSE(fs::exists(marker));
  // The same commands without the NUL do run.
  EXPECT_FALSE(runShell(touch).err);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Command, RunProgramPassesArgumentsUnchanged) {
  std::vector<std::string> args = {"", "a b", "$HOME", "'\"", "-n", "*", "line\nfeed"};
  // printf reuses its format for every argument, so each one appears bracketed. "" gives "[]", and
  // "$HOME" and "*" stay as written, since no shell sees them.
  CommandResult r = runProgram("/usr/bin/printf", [&] {
    std::vector<std::string> a = {"[%s]"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "[][a b][$HOME]['\"][-n][*][line\nfeed]");

  // runProgram puts the path itself in argv[0], so $0 is "/bin/sh". Unlike runShell, it is not the
  // bare name.
  r = runProgram("/bin/sh", {"-c", "echo \"$0\"; exit 3"});
  EXPECT_EQ(r.output, "/bin/sh\n");
  EXPECT_EQ(r.err.text(), "exit status 3");
}

TEST_F(Command, RunProgramThatCannotStart) {
  writeFile(dir_ + "/noexec", "#!/bin/sh\necho ran\n", 0644);
  writeFile(dir_ + "/garbage", "\x01\x02\x03 not a program\n", 0755);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/usr/bin/umount-missing", "fork/exec /usr/bin/umount-missing: no such file or directory"},
      {dir_ + "/none/prog", "fork/exec " + dir_ + "/none/prog: no such file or directory"},
      {dir_ + "/noexec/prog", "fork/exec " + dir_ + "/noexec/prog: not a directory"},
      {dir_, "fork/exec " + dir_ + ": permission denied"},
      {dir_ + "/garbage", "fork/exec " + dir_ + "/garbage: exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CommandResult r = runProgram(c.path, {"x"});
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_EQ(r.output, "");
  }
  // A script with no execute bit cannot be started, even though it has a valid #! line.
  CommandResult r = runProgram(dir_ + "/noexec", {});
  EXPECT_EQ(r.err.text(), "fork/exec " + dir_ + "/noexec: permission denied");
  EXPECT_EQ(r.output, "");
}

TEST(RunShellApart, KeepsStandardErrorApart) {
  // The backtick substitution captures only its standard output. "inner" therefore goes to the err
  // buffer, after "complaint". The output is still collected when the exit status is 3.
  SplitOutput got = runShellApart("echo one; echo complaint >&2; echo two; x=`echo inner >&2`; exit 3");
  EXPECT_EQ(got.out, "one\ntwo\n");
  EXPECT_EQ(got.err, "complaint\ninner\n");
  ASSERT_TRUE(got.procErr);
  EXPECT_EQ(got.procErr.text(), "exit status 3");
}

TEST(RunShellApart, NothingOnStandardError) {
  // printf adds no final newline, so out is exactly "a\nb".
  SplitOutput got = runShellApart("printf 'a\\nb'");
  EXPECT_EQ(got.out, "a\nb");
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(got.procErr);
}

// Both streams are drained while the command runs: a command that fills
// one pipe before it writes the other must not stall.
TEST(RunShellApart, LargeOutputOnBothStreams) {
  // Each 300,000-byte burst is more than a pipe holds. Without polling both pipes, the first burst
  // to stderr would stall while stdout was being read, and the reverse.
  SplitOutput got = runShellApart("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  EXPECT_FALSE(got.procErr);
  EXPECT_EQ(got.out.size(), 300000u);
  EXPECT_EQ(got.err.size(), 600000u);
}

TEST(RunShellApart, CommandSeesOnlyItsThreeDescriptors) {
  // With two pipes, each stream still shows only 0, 1, 2 and ls's own directory descriptor.
  SplitOutput got = runShellApart("ls /proc/self/fd; ls /proc/self/fd >&2");
  EXPECT_EQ(got.out, "0\n1\n2\n3\n");  // 3 is ls's own listing of the directory
  EXPECT_EQ(got.err, "0\n1\n2\n3\n");
}

// Not in the fixture, so the test saves and restores PATH itself around the call.
TEST(RunShellApart, NoShellRunsNothing) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "", 1);
  SplitOutput got = runShellApart("echo hi");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(got.procErr.text(), "exec: \"sh\": executable file not found in $PATH");
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace korvalent
