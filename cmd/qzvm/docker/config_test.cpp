/*
 * Tests for reading the defaults file, the two path rules and the log set-up. Each test reads
 * through readDefaultFileAt or setupLogAt with a path in a fresh temporary directory, so the fixed
 * defaults and log files are never touched. Results are compared as six-string arrays, and log
 * output is checked through a capture or by reading the written file back. The SetupLog fixture
 * puts the process-wide log back to standard error at level info after each test.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/capture.h"
#include "log/log.h"

namespace korvalent {
namespace {

namespace fs = std::filesystem;

// readDefaultFileAt logs the name kDefaultsFile, not the path it was given, so this one text is
// expected for every unopenable path.
const char kOpenFailure[] =
    "readDefaultFile: Error occurred while reading config file /etc/qz/docker/qzkorvalent-default.conf";

// The six values in a comparable form: diskGroup, korvalentFsPrefix,
// defsize, deflayout, defcluster, fstype.
using Values = std::array<std::string, 6>;

// The order matches the comment on Values, so a mismatch shows which field differs by its index.
Values valuesOf(const ConfigValues& c) {
  return {c.diskGroup, c.korvalentFsPrefix, c.defsize, c.deflayout, c.defcluster, c.fstype};
}

// A default-constructed ConfigValues holds these; readDefaultFileAt returns one unchanged when the
// file is unopenable or sets no key.
const Values kBuiltIn = {"dockerdg", "/dockerfs", "200m", "auto", "no", "qzfs"};

// applyLine never sets defcluster or fstype, so only the first four fields vary between cases.
Values with(std::string diskGroup, std::string prefix, std::string size, std::string layout) {
  return {diskGroup, prefix, size, layout, "no", "qzfs"};
}

// The directory handle that opendir holds is counted too, but it is counted in both calls, so a
// before/after difference still shows a leak.
int openDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Each test gets its own mkdtemp directory, removed with its contents in TearDown.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwel-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file is rewritten from scratch each time, and binary mode keeps CR and NUL bytes exactly
  // as given.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

using ReadDefaultFile = TempDir;

struct FileCase {
  const char* name;
  std::string content;
  Values want;
};

TEST_F(ReadDefaultFile, FileContents) {
  const std::string x65530(65530, 'x');
  // The length cases show that a line of up to 65535 bytes before its line feed is read, while a
  // longer one ends the reading, so later lines are ignored and earlier ones are kept. For
  // example, "mountpoint=/mnt/size=x" also contains "size=", and both values take the text between
  // the first and second "=", giving "/mnt/size".
  const FileCase cases[] = {
      {"empty file", "", kBuiltIn},
      {"no key", "hello\n\n=\nsize\ndiskgroup dg\n", kBuiltIn},
      {"disk group", "diskgroup=dg2\n", with("dg2", "/dockerfs", "200m", "auto")},
      {"blank before equals is no key", "diskgroup = dg2\n", kBuiltIn},
      {"blanks kept", "diskgroup= dg2 \n", with(" dg2 ", "/dockerfs", "200m", "auto")},
      {"tab kept", "size=\t1g\n", with("dockerdg", "/dockerfs", "\t1g", "auto")},
      {"one line sets two", "mountpoint=/mnt/size=x\n", with("dockerdg", "/mnt/size", "/mnt/size", "auto")},
      {"value ends at second equals", "layout=stripe,ncol=2\n",
       with("dockerdg", "/dockerfs", "200m", "stripe,ncol")},
      {"longer word counts", "cachesize=1g\n", with("dockerdg", "/dockerfs", "1g", "auto")},
      {"no comment syntax", "#size=1g\n", with("dockerdg", "/dockerfs", "1g", "auto")},
      {"key anywhere, value from first equals", "a=b size=c\n", with("dockerdg", "/dockerfs", "b size", "auto")},
      {"empty value", "size=\n", with("dockerdg", "/dockerfs", "", "auto")},
      {"last wins", "size=1g\nsize=2g\n", with("dockerdg", "/dockerfs", "2g", "auto")},
      {"case-sensitive", "SIZE=1g\nDiskgroup=x\n", kBuiltIn},
      {"all four", "diskgroup=dg\nmountpoint=/m\nsize=5g\nlayout=mirror\n", with("dg", "/m", "5g", "mirror")},
      {"last line without line feed", "size=1g\nlayout=concat", with("dockerdg", "/dockerfs", "1g", "concat")},
      {"CRLF", "diskgroup=dg2\r\nsize=3g\r\n", with("dg2", "/dockerfs", "3g", "auto")},
      {"CR at end of last line", "size=3g\r", with("dockerdg", "/dockerfs", "3g", "auto")},
      {"CR CR LF keeps one CR", "size=3g\r\r\n", with("dockerdg", "/dockerfs", "3g\r", "auto")},
      {"CR inside stays", "size=a\rb\n", with("dockerdg", "/dockerfs", "a\rb", "auto")},
      {"NUL byte kept", std::string("size=a\0b\n", 9), with("dockerdg", "/dockerfs", std::string("a\0b", 3), "auto")},
      {"70000-byte line stops reading",
       "diskgroup=dg1\nsize=" + std::string(70000 - 5, 'y') + "\nlayout=after\n",
       with("dg1", "/dockerfs", "200m", "auto")},
      // 5 + 65530 = 65,535 bytes before the line feed: still read.
      {"65535-byte line read", "size=" + x65530 + "\nlayout=after\n",
       with("dockerdg", "/dockerfs", x65530, "after")},
      {"65535-byte line after a short one", "diskgroup=a\nsize=" + x65530 + "\nlayout=after\n",
       with("a", "/dockerfs", x65530, "after")},
      {"65536-byte line stops", "diskgroup=a\nsize=" + x65530 + "x\nlayout=after\n",
       with("a", "/dockerfs", "200m", "auto")},
      {"65535-byte last line without line feed read", "layout=l\nsize=" + x65530,
       with("dockerdg", "/dockerfs", x65530, "l")},
      {"65536-byte last line without line feed not read", "layout=l\nsize=" + x65530 + "x",
       with("dockerdg", "/dockerfs", "200m", "l")},
      {"65535 bytes with CR before line feed", "size=" + x65530.substr(1) + "\r\n",
       with("dockerdg", "/dockerfs", x65530.substr(1), "auto")},
  };
  // Every case reuses one file name. The empty-records check shows that a readable file never
  // logs, whatever its contents.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("defaults.conf", c.content);
    tlog::Capture capture;
    EXPECT_EQ(valuesOf(readDefaultFileAt(path)), c.want);
    EXPECT_THAT(capture.records(), ::testing::IsEmpty());
  }
}

TEST_F(ReadDefaultFile, MissingFileWritesOneErrorRecord) {
  // Both a missing file and a missing parent directory must fall back to the built-in values with
  // exactly one error record.
  for (const std::string& path : {dir_ + "/missing.conf", dir_ + "/no/such/dir/file.conf"}) {
    SCOPED_TRACE(path);
    tlog::Capture capture;
    EXPECT_EQ(valuesOf(readDefaultFileAt(path)), kBuiltIn);
    EXPECT_THAT(capture.records(),
                ::testing::ElementsAre(tlog::CapturedRecord{tlog::Level::kError, kOpenFailure}));
  }
}

// Opening a directory read-only succeeds, so no error is logged, and the expected result is the
// built-in values.
TEST_F(ReadDefaultFile, DirectoryGivesBuiltInValuesQuietly) {
  tlog::Capture capture;
  EXPECT_EQ(valuesOf(readDefaultFileAt(dir_)), kBuiltIn);
  EXPECT_THAT(capture.records(), ::testing::IsEmpty());
}

// The paths cover a normal read, a read stopped early by an overlong line, a directory and a
// failed open. The descriptor count must match afterwards on each of these paths.
TEST_F(ReadDefaultFile, ClosesTheFileOnEveryPath) {
  const std::string paths[] = {
      write("ok.conf", "size=1g\n"),
      write("long.conf", std::string(70000, 'z') + "\n"),
      dir_,
      dir_ + "/missing.conf",
  };
  int before = openDescriptors();
  for (const std::string& path : paths) readDefaultFileAt(path);
  EXPECT_EQ(openDescriptors(), before);
}

// The first result must not change when the file is rewritten and read again, and the second
// reading must not carry over the earlier "size".
TEST_F(ReadDefaultFile, FreshRecordEachReading) {
  std::string path = write("defaults.conf", "size=1g\n");
  ConfigValues first = readDefaultFileAt(path);
  write("defaults.conf", "layout=concat\n");
  EXPECT_EQ(valuesOf(first), with("dockerdg", "/dockerfs", "1g", "auto"));
  EXPECT_EQ(valuesOf(readDefaultFileAt(path)), with("dockerdg", "/dockerfs", "200m", "concat"));
}

using Paths = TempDir;

// The joins are plain concatenation. A trailing slash in mountpoint gives "//", and an empty
// diskgroup leaves an empty component.
TEST_F(Paths, MountDirAndDeviceFromTheFile) {
  struct Case {
    const char* content;
    const char* mountDir;
    const char* device;
  } cases[] = {
      {"", "/dockerfs/vol1_dockerdg", "/dev/qz/dsk/dockerdg/vol1"},
      {"diskgroup=dg2\n", "/dockerfs/vol1_dg2", "/dev/qz/dsk/dg2/vol1"},
      {"mountpoint=/mnt/docker/\n", "/mnt/docker//vol1_dockerdg", "/dev/qz/dsk/dockerdg/vol1"},
      {"mountpoint=\n", "/vol1_dockerdg", "/dev/qz/dsk/dockerdg/vol1"},
      {"diskgroup=\n", "/dockerfs/vol1_", "/dev/qz/dsk//vol1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ConfigValues config = readDefaultFileAt(write("defaults.conf", c.content));
    EXPECT_EQ(mountDirPath(config, "vol1"), c.mountDir);
    EXPECT_EQ(volumeDevicePath(config, "vol1"), c.device);
  }
}

// A default ConfigValues is used without any file. Names with "..", blanks or nothing at all pass
// through untouched.
TEST(PathsJoin, NothingIsCleaned) {
  ConfigValues config;
  EXPECT_EQ(mountDirPath(config, "../x"), "/dockerfs/../x_dockerdg");
  EXPECT_EQ(mountDirPath(config, ""), "/dockerfs/_dockerdg");
  EXPECT_EQ(volumeDevicePath(config, " v "), "/dev/qz/dsk/dockerdg/ v ");
}

// setupLog changes the process-wide log; each test puts it back.
class SetupLog : public TempDir {
 protected:
  // The umask is fixed at 022 so that creation modes are predictable, and the old value is kept
  // for TearDown.
  void SetUp() override {
    TempDir::SetUp();
    tlog::prepare();
    oldUmask_ = umask(022);
  }
  // setupLogAt leaves the process log at debug level on its own descriptor, so output and level go
  // back to fd 2 and info before the directory is removed.
  void TearDown() override {
    tlog::setOutput(2);
    tlog::setLevel(tlog::Level::kInfo);
    umask(oldUmask_);
    TempDir::TearDown();
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The descriptor that this process holds open on `path`, or -1.
  static int descriptorOf(const std::string& path) {
    int found = -1;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char target[PATH_MAX];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink does not NUL-terminate, so only the n bytes it returns are compared, with one
      // byte left spare.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      // When several descriptors point at the path, the last one listed is returned.
      if (n > 0 && std::string(target, n) == path) found = std::stoi(e->d_name);
    }
    closedir(dir);
    return found;
  }

  mode_t oldUmask_ = 0;
};

// The earlier text must remain at offset 0, which shows the file was appended to and not
// truncated. The debug record appearing before the error record shows that the level was raised.
TEST_F(SetupLog, AppendsToExistingFileAtDebugLevel) {
  std::string path = write("docker.log", "earlier record\n");
  setupLogAt(path);
  EXPECT_EQ(tlog::level(), tlog::Level::kDebug);
  tlog::debugf("first %+v", "debug-marker");
  tlog::errorf("second %+v", "error-marker");
  std::string content = readFile(path);
  EXPECT_EQ(content.rfind("earlier record\n", 0), 0u) << content;
  size_t debugAt = content.find("debug-marker");
  size_t errorAt = content.find("error-marker");
  ASSERT_NE(debugAt, std::string::npos) << content;
  ASSERT_NE(errorAt, std::string::npos) << content;
  EXPECT_LT(debugAt, errorAt);
}

TEST_F(SetupLog, DescriptorIsAppendOnlyAndCloseOnExec) {
  std::string path = dir_ + "/docker.log";
  setupLogAt(path);
  int fd = descriptorOf(path);
  ASSERT_GE(fd, 0);
  int flags = fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
  EXPECT_NE(flags & O_APPEND, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// The expected mode is 0755 with the mask bits cleared: 027 gives 0750, 077 gives 0700, and 022
// takes nothing from 0755.
TEST_F(SetupLog, CreatesWithMode0755LessUmask) {
  struct Case {
    mode_t mask;
    mode_t mode;
  } cases[] = {{0, 0755}, {022, 0755}, {027, 0750}, {077, 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    std::string path = dir_ + "/log-" + std::to_string(c.mask);
    umask(c.mask);
    setupLogAt(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// The parent directory is missing, so the open fails. O_CREAT does not make directories, which is
// why "missing" must still not exist afterwards.
TEST_F(SetupLog, UnopenableFileChangesNothing) {
  // The log goes to a file of the test's own at level info, as after prepare.
  std::string before = dir_ + "/before.log";
  int fd = open(before.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  tlog::setOutput(fd);
  tlog::setLevel(tlog::Level::kInfo);

  setupLogAt(dir_ + "/missing/docker.log");

  EXPECT_EQ(tlog::level(), tlog::Level::kInfo);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  // The level stays at info, so this debug record must not reach the file.
  tlog::debugf("dropped-marker");
  tlog::infof("kept-marker");
  std::string content = readFile(before);
  EXPECT_NE(content.find("kept-marker"), std::string::npos) << content;
  EXPECT_EQ(content.find("dropped-marker"), std::string::npos) << content;
  // The output is moved back to fd 2 before the descriptor is closed, so the log never holds a
  // closed descriptor.
  tlog::setOutput(2);
  close(fd);
}

}  // namespace
}  // namespace korvalent
