/*
 * Tests Capture against the real log, whose output is pointed at an in-memory file so that what
 * was written can be read back. Each test first calls resetForTest(false), giving the plain record
 * form and info level, then redirects the output to the memfd; TearDown resets again and closes
 * it. The tests check that records at every enabled level are collected with their formatted
 * messages, that the earlier level returns when a Capture ends, and that clear and each Capture's
 * lifetime bound what is seen.
 */
#include "log/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace tlog {
namespace {

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("capture_test", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    resetForTest(false);
    setOutput(fd_);
  }
  void TearDown() override {
    resetForTest(false);
    close(fd_);
  }

  std::string output() const {
    std::string out(1 << 16, '\0');
    // pread from offset 0 reads everything written so far, whatever file position the log's
    // write() calls left; at most 64 KiB, and a failure gives an empty string.
    const ssize_t n = pread(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  int fd_ = -1;
};

TEST_F(CaptureTest, SeesEveryLevelWithFilledMessages) {
  {
    Capture capture;
    EXPECT_EQ(level(), Level::kDebug);
    debugf("CreateVolume: Create volume request for %+v", "v1");
    infof("%s group found. gid: %d", "root", 0);
    warnf("w");
    errorf("sharedMount: %+v", "exit status 1");
    logf(Level::kPanic, "%v", std::vector<std::string>{"a", "b"});
    EXPECT_THAT(capture.records(),
                testing::ElementsAre(
                    CapturedRecord{Level::kDebug, "CreateVolume: Create volume request for v1"},
                    CapturedRecord{Level::kInfo, "root group found. gid: 0"},
                    CapturedRecord{Level::kWarning, "w"},
                    CapturedRecord{Level::kError, "sharedMount: exit status 1"},
                    CapturedRecord{Level::kPanic, "[a b]"}));
  }
  // Info, because resetForTest in SetUp set it before the Capture saved the level.
  EXPECT_EQ(level(), Level::kInfo);
  // The records were written to the output as well.
  const std::string out = output();
  EXPECT_THAT(
      out, testing::HasSubstr("level=debug msg=\"CreateVolume: Create volume request for v1\" \n"));
  EXPECT_THAT(out, testing::HasSubstr("level=panic msg=\"[a b]\" \n"));
}

TEST_F(CaptureTest, RestoresThePreviousLevel) {
  setLevel(Level::kWarning);
  {
    Capture capture;
    EXPECT_EQ(level(), Level::kDebug);
  }
  EXPECT_EQ(level(), Level::kWarning);
  infof("dropped after the capture");
  EXPECT_EQ(output(), "");
}

TEST_F(CaptureTest, SkipsRecordsThatAreNotEnabled) {
  Capture capture;
  // Lowering the level inside a Capture still filters, since write checks enabled before calling
  // the hook.
  setLevel(Level::kInfo);
  debugf("not enabled");
  infof("enabled");
  EXPECT_THAT(capture.records(), testing::ElementsAre(CapturedRecord{Level::kInfo, "enabled"}));
}

TEST_F(CaptureTest, ClearForgetsRecords) {
  Capture capture;
  infof("first");
  capture.clear();
  infof("second");
  EXPECT_THAT(capture.records(), testing::ElementsAre(CapturedRecord{Level::kInfo, "second"}));
}

TEST_F(CaptureTest, SeesNothingBeforeItStartsOrAfterItEnds) {
  infof("before");
  { Capture first; }
  infof("between");
  Capture second;
  infof("during");
  EXPECT_THAT(second.records(), testing::ElementsAre(CapturedRecord{Level::kInfo, "during"}));
}

}  // namespace
}  // namespace tlog
