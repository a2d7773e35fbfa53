#include "plugin_protocol/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plugin_protocol {
namespace {

// Signal handling changes the whole process, so each case runs in a death
// test child, which re-runs this binary for just that case.
class Signals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void waitToBeEnded() {
  for (;;) ::pause();
}

class EndingSignal : public Signals, public ::testing::WithParamInterface<int> {};

TEST_P(EndingSignal, EndsAtOnceWithStatus2AndSaysNothing) {
  EXPECT_EXIT(
      {
        installSignalHandling();
        ::kill(::getpid(), GetParam());
        waitToBeEnded();
      },
      ::testing::ExitedWithCode(2), "^$");
}

INSTANTIATE_TEST_SUITE_P(HangupInterruptTerminate, EndingSignal, ::testing::Values(SIGHUP, SIGINT, SIGTERM));

TEST_F(Signals, QuitReportsTheThreadsAndEndsWithStatus2) {
  EXPECT_EXIT(
      {
        installSignalHandling();
        std::thread([] { waitToBeEnded(); }).detach();
        ::kill(::getpid(), SIGQUIT);
        waitToBeEnded();
      },
      ::testing::ExitedWithCode(2),
      "^SIGQUIT: threads of process [0-9]+:\n"
      "(thread [0-9]+ \\[[^]\n]*\\] [a-z ]+( in [^\n]+)?\n){3}"
      "3 threads\n$");
}

TEST_F(Signals, AbortSentFromOutsideReportsAndEndsWithStatus2) {
  EXPECT_EXIT(
      {
        installSignalHandling();
        ::kill(::getpid(), SIGABRT);
        waitToBeEnded();
      },
      ::testing::ExitedWithCode(2), "^SIGABRT: threads of process [0-9]+:\n.*\\[signals\\] .*2 threads\n$");
}

// A failed assertion inside the service must still dump core, not pass for
// an operator's request to stop.
TEST_F(Signals, AbortFromWithinStillAborts) {
  EXPECT_EXIT(
      {
        installSignalHandling();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(Signals, IgnoredSignalsDoNothing) {
  EXPECT_EXIT(
      {
        installSignalHandling();
        for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGWINCH, SIGURG, SIGIO, SIGPWR,
                        SIGSYS, SIGXCPU, SIGXFSZ}) {
          ::kill(::getpid(), sig);
        }
        // Delivered to a thread that doesn't block them, too.
        std::thread([] { ::raise(SIGPIPE); ::raise(SIGUSR1); }).join();
        ::usleep(100 * 1000);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "^$");
}

// The kernel reaps children itself when the child-status signal is ignored,
// and then no command's exit status could be read.
TEST_F(Signals, ChildExitStatusStaysReadable) {
  EXPECT_EXIT(
      {
        installSignalHandling();
        pid_t child = ::fork();
        if (child == 0) ::_exit(5);
        int status = 0;
        pid_t waited = ::waitpid(child, &status, 0);
        std::_Exit(waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : 99);
      },
      ::testing::ExitedWithCode(5), "");
}

TEST_F(Signals, LaterThreadsInheritTheBlockedSignals) {
  EXPECT_EXIT(
      {
        installSignalHandling();
        bool blocked = false;
        std::thread([&] {
          sigset_t mask;
          ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          blocked = ::sigismember(&mask, SIGTERM) && ::sigismember(&mask, SIGHUP) && ::sigismember(&mask, SIGINT) &&
                    ::sigismember(&mask, SIGQUIT) && ::sigismember(&mask, SIGABRT);
        }).join();
        std::_Exit(blocked ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(ThreadReport, ListsEveryThreadWithNameAndState) {
  std::string report = threadReport(SIGQUIT);
  EXPECT_THAT(report, ::testing::StartsWith("SIGQUIT: threads of process " + std::to_string(::getpid()) + ":\n"));
  EXPECT_THAT(report, ::testing::HasSubstr("thread " + std::to_string(::gettid()) + " ["));
  EXPECT_THAT(report, ::testing::HasSubstr("] running"));
}

}  // namespace
}  // namespace plugin_protocol
