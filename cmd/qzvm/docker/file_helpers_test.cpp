// Tests of the local file-system helpers against a temporary directory:
// results, file-system effects, error texts and log records.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/capture.h"

namespace korvalent {
namespace {

using tlog::CapturedRecord;
using tlog::Level;

// Shorthands for the expected log records compared with capture_.records(): the level first, then
// the exact message.
CapturedRecord info(std::string message) { return {Level::kInfo, std::move(message)}; }
CapturedRecord error(std::string message) { return {Level::kError, std::move(message)}; }

// Each test gets a fresh directory under the system temp path: SetUp makes it and TearDown deletes
// it. The helpers take paths relative to it.
class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing six X characters in place, so the string's own buffer is
    // passed and then kept as dir_.
    std::string templ = (std::filesystem::temp_directory_path() / "file_helpers_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir_ = templ;
    // Records written before the test body would otherwise show up in every comparison.
    capture_.clear();
  }
  void TearDown() override {
    // Directories made read-only by a test would stop the clean-up of a
    // non-root run.
    std::error_code ec;
    // The error_code overloads keep a failed walk or a vanished entry from throwing in TearDown,
    // and links are skipped so only real directories are made writable.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(dir_, ec);
  }

  // path("") gives dir_ with a trailing slash, which entriesOf uses to count the test directory
  // itself.
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  void writeFile(const std::string& rel) {
    // The temporary stream is flushed and closed at the end of this statement, so the check below
    // sees the written file.
    std::ofstream(path(rel)) << "data";
    ASSERT_TRUE(exists(rel)) << rel;
  }
  void makeDirectory(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path(rel).c_str(), mode), 0) << rel << ": " << strerror(errno);
    // mkdir's mode is reduced by the umask, so the chmod sets exactly the requested bits; for
    // example, 0751 stays 0751 under a 022 mask.
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
  }
  void symlinkTo(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << strerror(errno);
  }
  // Something is at `rel` itself, a link not followed.
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  mode_t modeOf(const std::string& rel) const {
    struct stat st;
    EXPECT_EQ(::lstat(path(rel).c_str(), &st), 0) << rel;
    // The whole st_mode, file-type bits included, so callers either mask it with 07777 or compare
    // it with S_IFDIR | mode.
    return st.st_mode;
  }
  size_t entriesOf(const std::string& rel) const {
    size_t n = 0;
    // directory_iterator skips "." and "..", so an empty directory counts 0.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path(rel))) ++n;
    return n;
  }

  std::string dir_;
  tlog::Capture capture_;
};

// Restores the file-creation mask when the test ends, however it ends.
class MaskGuard {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit MaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~MaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// --- makeDir ---------------------------------------------------------------

TEST_F(FileHelpersTest, MakeDirOfExistingDirectoryChangesNothing) {
  makeDirectory("d", 0751);
  writeFile("d/f");

  // Asking for 0700 on a directory that already exists still succeeds and logs a success record,
  // but leaves its 0751 mode and its file alone.
  EXPECT_EQ(makeDir(path("d"), 0700), Error());

  EXPECT_EQ(modeOf("d") & 07777, 0751u);
  EXPECT_EQ(entriesOf("d"), 1u);
  EXPECT_EQ(capture_.records(), std::vector{info("makeDir: Successfully created directory " + path("d"))});
}

// Each new level gets perm with the mask's bits cleared: 0770 under 027 gives 0750, and 0700 under
// 077 stays 0700.
TEST_F(FileHelpersTest, MakeDirCreatesMissingParentsWithModeLessMask) {
  const struct {
    mode_t perm;
    mode_t mask;
    mode_t want;
  } cases[] = {
      {0700, 022, 0700},
      {0700, 077, 0700},
      {0770, 027, 0750},
      {0777, 0, 0777},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "perm " << std::oct << c.perm << " mask " << c.mask);
    std::string base = "r" + std::to_string(round++);
    // A fresh base in each round, so no level of the target exists before makeDir runs.
    makeDirectory(base, 0711);
    capture_.clear();
    std::string target = path(base + "/dockerfs/vol1_dockerdg");
    {
      // The mask is in force only around the makeDir call and is restored even if the expectation
      // fails.
      MaskGuard guard(c.mask);
      EXPECT_EQ(makeDir(target, c.perm), Error());
    }
    EXPECT_EQ(modeOf(base + "/dockerfs"), S_IFDIR | c.want);
    EXPECT_EQ(modeOf(base + "/dockerfs/vol1_dockerdg"), S_IFDIR | c.want);
    // A directory that was there keeps its own mode.
    EXPECT_EQ(modeOf(base) & 07777, 0711u);
    EXPECT_EQ(capture_.records(), std::vector{info("makeDir: Successfully created directory " + target)});
  }
}

TEST_F(FileHelpersTest, MakeDirTakesPathsAsTheyCome) {
  // Repeated and trailing slashes name the same directories.
  for (const std::string rel : {"a//b///c/", "x/y/", "p///q"}) {
    capture_.clear();
    EXPECT_EQ(makeDir(path(rel), 0700), Error()) << rel;
    EXPECT_EQ(capture_.records(), std::vector{info("makeDir: Successfully created directory " + path(rel))});
  }
  EXPECT_TRUE(S_ISDIR(modeOf("a/b/c")));
  EXPECT_TRUE(S_ISDIR(modeOf("x/y")));
  EXPECT_TRUE(S_ISDIR(modeOf("p/q")));
}

TEST_F(FileHelpersTest, MakeDirFailures) {
  writeFile("file");
  // The link's target is never created, so the link stays dangling for the cases below.
  symlinkTo(path("missing-target"), "dangling");
  const struct {
    std::string name;
    std::string target;
    std::string systemError;  // with the path that failed
  } cases[] = {
      {"file in the way", path("file"), "mkdir " + path("file") + ": not a directory"},
      // The parent is the one that fails, and the error names it.
      {"below a regular file", path("file/sub/deeper"), "mkdir " + path("file") + ": not a directory"},
      {"dangling link", path("dangling"), "mkdir " + path("dangling") + ": file exists"},
      {"link below a dangling link", path("dangling/sub"), "mkdir " + path("dangling") + ": file exists"},
      {"empty path", "", "mkdir : no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // The returned text is "Error creating directory", the target, then the system error; the
    // logged record adds the "makeDir: " prefix.
    std::string text = "Error creating directory " + c.target + " " + c.systemError;

    EXPECT_EQ(makeDir(c.target, 0700), Error::Of(text));

    EXPECT_EQ(capture_.records(), std::vector{error("makeDir: " + text)});
  }
  // Nothing was made in place of the link's missing target.
  EXPECT_FALSE(exists("missing-target"));
  EXPECT_FALSE(S_ISDIR(modeOf("file")));
}

TEST_F(FileHelpersTest, MakeDirAtLinkToDirectoryCreatesNothing) {
  makeDirectory("target");
  symlinkTo(path("target"), "link");

  EXPECT_EQ(makeDir(path("link"), 0700), Error());

  EXPECT_TRUE(S_ISLNK(modeOf("link")));
  EXPECT_EQ(entriesOf("target"), 0u);
  EXPECT_EQ(capture_.records(), std::vector{info("makeDir: Successfully created directory " + path("link"))});
}

TEST_F(FileHelpersTest, MakeDirWithNulByteTouchesNothing) {
  // Cut at the NUL, each of these would name a directory that can be made.
  const std::string cases[] = {
      path(std::string("vol1_dockerdg\0x", 15)),
      path(std::string("a\0b/c", 5)),
      path("new/" + std::string("x\0", 2)),
  };
  // The length argument keeps the embedded NUL, and the error names the whole string: invalid
  // argument, with no directory made for the part before the NUL.
  for (const std::string& target : cases) {
    capture_.clear();
    std::string text = "Error creating directory " + target + " mkdir " + target + ": invalid argument";

    EXPECT_EQ(makeDir(target, 0700), Error::Of(text));

    EXPECT_EQ(capture_.records(), std::vector{error("makeDir: " + text)});
  }
  EXPECT_FALSE(exists("vol1_dockerdg"));
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("new"));
  // path("") is the test directory itself, so no entry at all was created.
  EXPECT_EQ(entriesOf(""), 0u);
}

TEST_F(FileHelpersTest, MakeDirOfSameDeepDirectoryFromTwoThreadsBothSucceed) {
  // Several rounds make an overlap of the two calls on the same missing levels likely.
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    std::string target = path("r" + std::to_string(round) + "/a/b/c/d/e/f/g/h");
    // The latch releases both threads together, so they race to create every level of the same
    // eight-deep chain; both must still report success.
    std::latch start(2);
    Error results[2];
    auto work = [&](int i) {
      start.arrive_and_wait();
      results[i] = makeDir(target, 0700);
    };
    std::thread t0(work, 0), t1(work, 1);
    t0.join();
    t1.join();
    ASSERT_EQ(results[0], Error()) << results[0].text();
    ASSERT_EQ(results[1], Error()) << results[1].text();
    ASSERT_TRUE(S_ISDIR(modeOf("r" + std::to_string(round) + "/a/b/c/d/e/f/g/h")));
  }
  auto records = capture_.records();
  // One success record per call, so two per round.
  ASSERT_EQ(records.size(), 2u * kRounds);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::kInfo);
    EXPECT_TRUE(r.message.starts_with("makeDir: Successfully created directory ")) << r.message;
  }
}

// A prefix of thousands of components (one line of the defaults file may
// hold 64 KiB) must give an error, not exhaust the small stack of a request
// thread.
TEST_F(FileHelpersTest, MakeDirOfVeryDeepPathFailsOnARequestSizedStack) {
  std::string target = dir_;
  // 20000 components of "/d" add 40000 characters after dir_.
  for (int i = 0; i < 20000; ++i) target += "/d";
  Error result;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The stack size is set through pthread attributes because std::thread cannot take one.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  struct Call {
    const std::string* path;
    Error* result;
  } call{&target, &result};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* c = static_cast<Call*>(arg);
                  *c->result = makeDir(*c->path, 0700);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // An Error tests true when it carries a failure.
  ASSERT_TRUE(result);
  // Only the first or last 80 characters are printed on failure, since the full text is about 80
  // KB.
  EXPECT_TRUE(result.text().starts_with("Error creating directory " + target + " mkdir ")) << result.text().substr(0, 80);
  EXPECT_TRUE(result.text().ends_with(": file name too long")) << result.text().substr(result.text().size() - 80);
}

// --- removeDir -------------------------------------------------------------

TEST_F(FileHelpersTest, RemoveDirRemovesOneEntry) {
  // One entry of each kind: empty directory, file, link to a directory, dangling link and FIFO.
  makeDirectory("empty");
  writeFile("file");
  makeDirectory("target");
  writeFile("target/kept");
  symlinkTo(path("target"), "link");
  symlinkTo(path("missing-target"), "dangling");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  // Every kind is removed and gets the same "removed directory" record, even when it is not a
  // directory.
  for (const std::string rel : {"empty", "file", "link", "dangling", "fifo"}) {
    SCOPED_TRACE(rel);
    capture_.clear();

    EXPECT_EQ(removeDir(path(rel)), Error());

    EXPECT_FALSE(exists(rel));
    EXPECT_EQ(capture_.records(), std::vector{info("removeDir: Successfully removed directory " + path(rel))});
  }
  // The link went, never what it pointed to.
  EXPECT_TRUE(exists("target/kept"));
}

// removeDir returns none even when the removal fails; the failure shows only in the error record.
TEST_F(FileHelpersTest, RemoveDirFailuresAreOnlyLogged) {
  makeDirectory("full");
  writeFile("full/f");
  writeFile("file");
  const struct {
    std::string name;
    std::string target;
    std::string description;
  } cases[] = {
      {"directory with entries", path("full"), "directory not empty"},
      {"missing path", path("missing"), "no such file or directory"},
      {"below a regular file", path("file/x"), "not a directory"},
      {"NUL byte", path(std::string("file\0x", 6)), "invalid argument"},
      {"NUL byte naming a directory", path(std::string("full/f\0", 7)), "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();

    EXPECT_EQ(removeDir(c.target), Error());

    // The record names the target twice: once in the sentence and once in the system error after
    // "remove".
    EXPECT_EQ(capture_.records(), std::vector{error("removeDir: Error removing directory " + c.target + ": remove " +
                                                    c.target + ": " + c.description)});
  }
  // The non-empty directory and the file that the failed removals named are still there.
  EXPECT_TRUE(exists("full/f"));
  EXPECT_TRUE(exists("file"));
}

// --- fileStat --------------------------------------------------------------

TEST_F(FileHelpersTest, FileStatOfPresentPaths) {
  makeDirectory("dir");
  writeFile("file");
  symlinkTo(path("dir"), "link-to-dir");
  symlinkTo(path("file"), "link-to-file");
  const struct {
    std::string rel;
    bool isDir;
  } cases[] = {
      {"dir", true},           {"file", false}, {"link-to-dir", true},  // links are followed
      {"link-to-file", false}, {"dir/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    capture_.clear();

    // Links are followed, so a link to a directory reports isDir.
    StatResult r = fileStat(path(c.rel));

    EXPECT_EQ(r.err, Error());
    ASSERT_TRUE(r.info.has_value());
    EXPECT_EQ(r.info->isDir(), c.isDir);
    EXPECT_EQ(capture_.records(), std::vector{info("fileStat: Path exists " + path(c.rel))});
  }
}

TEST_F(FileHelpersTest, FileStatOfMissingPaths) {
  symlinkTo(path("missing-target"), "dangling");
  for (const std::string rel : {"missing", "missing-dir/below", "dangling"}) {
    SCOPED_TRACE(rel);
    capture_.clear();
    // A dangling link counts as missing, since the link is followed to its absent target.
    std::string text = "Path " + path(rel) + " doesn't exist: stat " + path(rel) + ": no such file or directory";

    StatResult r = fileStat(path(rel));

    EXPECT_FALSE(r.info.has_value());
    EXPECT_EQ(r.err, Error::Of(text));
    EXPECT_EQ(capture_.records(), std::vector{info("fileStat: " + text)});
  }
}

TEST_F(FileHelpersTest, FileStatThatCannotAnswerGivesNeither) {
  writeFile("file");
  makeDirectory("dir");
  // Each of these fails for a reason other than absence, so the result has neither info nor an
  // error.
  const std::string cases[] = {
      path("file/below"),                      // not a directory on the way
      path(std::string(300, 'n')),             // name too long
      path(std::string("dir\0/missing", 12)),  // NUL byte: never handed to the system
      path(std::string("missing\0", 8)),
  };
  for (const std::string& target : cases) {
    capture_.clear();

    StatResult r = fileStat(target);

    EXPECT_FALSE(r.info.has_value()) << target;
    EXPECT_EQ(r.err, Error()) << target;
    // The record the test requires here has the same text as for a path that was found.
    EXPECT_EQ(capture_.records(), std::vector{info("fileStat: Path exists " + target)});
  }
}

// --- Without the superuser's rights ----------------------------------------

// Runs `body` in a child process under the unprivileged user 65534 and
// returns what it reports. The child's copy of the log capture is used.
std::vector<std::string> runAsNobody(const std::function<std::vector<std::string>()>& body) {
  // On pipe failure the reason comes back as the only string, which then fails the comparison in
  // the caller.
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe: " + std::string(strerror(errno))};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<std::string> out;
    // The group is dropped first, because once the user ID changes the process may no longer
    // change its group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      out = {"setresuid failed"};
    } else {
      // body runs in the child, so it clears and reads the child's copy of capture_, and only the
      // strings it returns reach the parent.
      out = body();
    }
    for (const std::string& s : out) {
      // Each string is sent as an 8-byte length and then its bytes, so strings with any content
      // come back intact. _exit ends the child without running the parent's exit handlers or
      // destructors.
      uint64_t n = s.size();
      if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
      if (::write(fds[1], s.data(), n) != static_cast<ssize_t>(n)) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The write end was closed here first, so read returns 0 once the child has exited.
  std::string all;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> out;
  size_t at = 0;
  // Frames are decoded while a full length field remains; substr clamps a length that runs past
  // the received data.
  while (at + sizeof(uint64_t) <= all.size()) {
    uint64_t n;
    memcpy(&n, all.data() + at, sizeof n);
    at += sizeof n;
    out.push_back(all.substr(at, n));
    at += n;
  }
  // A nonzero exit or a signal adds "child failed" after whatever strings did arrive.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.push_back("child failed");
  return out;
}

std::vector<std::string> flatten(const Error& err, const std::vector<CapturedRecord>& records) {
  // One line for the result, then one line per record; for example, a failed makeDir gives "error:
  // <text>" followed by "error: makeDir: <text>".
  std::vector<std::string> out{err.failed() ? "error: " + err.text() : "none"};
  for (const auto& r : records) out.push_back(std::string(tlog::levelName(r.level)) + ": " + r.message);
  return out;
}

TEST_F(FileHelpersTest, PermissionDenied) {
  // mkdtemp makes the directory 0700, which user 65534 could not enter.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // With 0555 the entries of ro can be read but none can be added or removed.
  makeDirectory("ro", 0555);
  writeFile("ro/file");
  makeDirectory("ro/dir");
  std::string sub = path("ro/sub");
  std::string mkdirText = "Error creating directory " + sub + " mkdir " + sub + ": permission denied";
  auto removeRecord = [](const std::string& p, const std::string& desc) {
    return "error: removeDir: Error removing directory " + p + ": remove " + p + ": " + desc;
  };
  // Both the file and the directory stay where they are; neither removal
  // reports "not a directory" or "is a directory".
  std::vector<std::vector<std::string>> want = {
      {"error: " + mkdirText, "error: makeDir: " + mkdirText},
      {"none", removeRecord(path("ro/file"), "permission denied")},
      {"none", removeRecord(path("ro/dir"), "permission denied")},
  };

  // Each step clears the capture first and ends with "--", so the output of one step cannot run
  // into the next.
  auto body = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    auto step = [&](const std::function<Error()>& f) {
      capture_.clear();
      Error err = f();
      for (const std::string& s : flatten(err, capture_.records())) out.push_back(s);
      out.push_back("--");
    };
    step([&] { return makeDir(sub, 0700); });
    step([&] { return removeDir(path("ro/file")); });
    step([&] { return removeDir(path("ro/dir")); });
    return out;
  };
  // The superuser ignores permission bits, so a root run drops to user 65534; any other user runs
  // the body directly.
  std::vector<std::string> got = geteuid() == 0 ? runAsNobody(body) : body();

  std::vector<std::string> flat;
  // The expectations are flattened with the same "--" separators that step writes.
  for (const auto& w : want) {
    flat.insert(flat.end(), w.begin(), w.end());
    flat.push_back("--");
  }
  EXPECT_EQ(got, flat);
  EXPECT_FALSE(exists("ro/sub"));
  EXPECT_TRUE(exists("ro/file"));
  EXPECT_TRUE(exists("ro/dir"));
}

// --- isMountPoint ----------------------------------------------------------

TEST_F(FileHelpersTest, IsMountPoint) {
  if (access("/usr/bin/mountpoint", X_OK) != 0) GTEST_SKIP() << "/usr/bin/mountpoint (util-linux) is not installed";

  // /proc is a mount point: the result is none and no record is written.
  EXPECT_EQ(isMountPoint("/proc"), Error());
  EXPECT_EQ(capture_.records(), std::vector<CapturedRecord>{});

  // util-linux's mountpoint says "not a mountpoint" with status 32, and a
  // missing path with status 1; both become the same error.
  const struct {
    std::string target;
    std::string processError;
    std::string output;
  } cases[] = {
      {dir_, "exit status 32", dir_ + " is not a mountpoint\n"},
      {path("missing"), "exit status 1", "mountpoint: " + path("missing") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    capture_.clear();

    // Both exit statuses give the same error; only the records show the status and the tool's
    // output.
    EXPECT_EQ(isMountPoint(c.target), Error::Of(c.target + " is not a mountpoint"));

    EXPECT_EQ(capture_.records(),
              (std::vector{info("isMountPoint: " + c.target + " is not a mountpoint, " + c.processError),
                           info("isMountPoint: Internal error for mountpoint: " + c.output)}));
  }
}

}  // namespace
}  // namespace korvalent
