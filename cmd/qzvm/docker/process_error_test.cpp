/*
 * Checks the texts that signalDescription and processError produce, using wait statuses built by
 * hand in the Linux encoding. One case table covers normal exits, deaths by signal with and
 * without a core, and signals that have no description in the table.
 */
#include "cmd/qzvm/docker/process_error.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalent {
namespace {

// Wait statuses in the Linux encoding.
int exited(int code) { return code << 8; }
// The signal number fills the low bits; with core set, 0x80 is added, which is the bit
// processError reads through WCOREDUMP.
int signaled(int sig, bool core = false) { return sig | (core ? 0x80 : 0); }

TEST(SignalDescription, FixedTable) {
  const char* const want[] = {
      "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted",
      "bus error", "floating point exception", "killed", "user defined signal 1", "segmentation fault",
      "user defined signal 2", "broken pipe", "alarm clock", "terminated", "stack fault", "child exited",
      "continued", "stopped (signal)", "stopped", "stopped (tty input)", "stopped (tty output)",
      "urgent I/O condition", "CPU time limit exceeded", "file size limit exceeded",
      "virtual timer expired", "profiling timer expired", "window changed", "I/O possible",
      "power failure", "bad system call",
  };
  // want starts at signal 1, so it is indexed by sig - 1.
  for (int sig = 1; sig <= 31; ++sig) EXPECT_EQ(signalDescription(sig), want[sig - 1]) << sig;
  // 32 is the first number past the table; it and higher numbers fall back to "signal N".
  EXPECT_EQ(signalDescription(32), "signal 32");
  EXPECT_EQ(signalDescription(34), "signal 34");
  EXPECT_EQ(signalDescription(64), "signal 64");
}

TEST(ProcessError, Texts) {
  struct Case {
    int status;
    const char* text;  // nullptr: no error
  } cases[] = {
      {exited(0), nullptr},
      {exited(1), "exit status 1"},
      {exited(2), "exit status 2"},
      {exited(255), "exit status 255"},
      {signaled(9), "signal: killed"},
      {signaled(15), "signal: terminated"},
      {signaled(11, true), "signal: segmentation fault (core dumped)"},
      {signaled(6, true), "signal: aborted (core dumped)"},
      {signaled(6), "signal: aborted"},
      {signaled(34), "signal: signal 34"},
      {signaled(40, true), "signal: signal 40 (core dumped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    base::Error err = processError(c.status);
    // A null text means the status must give no error and an empty text.
    EXPECT_EQ(err.failed(), c.text != nullptr);
    EXPECT_EQ(err.text(), c.text ? c.text : "");
  }
}

}  // namespace
}  // namespace korvalent
