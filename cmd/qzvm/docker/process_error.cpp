// Process error texts, and internalError, the usual error of a failed
// storage command.
#include "cmd/qzvm/docker/process_error.h"

#include <sys/wait.h>

#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {

namespace {

// Fixed descriptions, independent of the C library's and of the locale.
constexpr const char* kSignalDescriptions[] = {
    nullptr,
    "hangup",                     // 1
    "interrupt",                  // 2
    "quit",                       // 3
    "illegal instruction",        // 4
    "trace/breakpoint trap",      // 5
    "aborted",                    // 6
    "bus error",                  // 7
    "floating point exception",   // 8
    "killed",                     // 9
    "user defined signal 1",      // 10
    "segmentation fault",         // 11
    "user defined signal 2",      // 12
    "broken pipe",                // 13
    "alarm clock",                // 14
    "terminated",                 // 15
    "stack fault",                // 16
    "child exited",               // 17
    "continued",                  // 18
    "stopped (signal)",           // 19
    "stopped",                    // 20
    "stopped (tty input)",        // 21
    "stopped (tty output)",       // 22
    "urgent I/O condition",       // 23
    "CPU time limit exceeded",    // 24
    "file size limit exceeded",   // 25
    "virtual timer expired",      // 26
    "profiling timer expired",    // 27
    "window changed",             // 28
    "I/O possible",               // 29
    "power failure",              // 30
    "bad system call",            // 31
};

}  // namespace

// Works as a lookup in a fixed table, so the text is the same whatever the C library and locale
// are.
std::string signalDescription(int sig) {
  // The count includes the null slot at index 0, so it is 32 and the valid indexes are 1 to 31.
  constexpr int kCount = sizeof(kSignalDescriptions) / sizeof(kSignalDescriptions[0]);
  // Requiring sig > 0 keeps out both the null slot and negative numbers; for example, 34 yields
  // "signal 34".
  if (sig > 0 && sig < kCount) return kSignalDescriptions[sig];
  return "signal " + std::to_string(sig);
}

// For example, exit code 0 gives no error, exit code 2 gives "exit status 2", and being killed by
// signal 9 gives "signal: killed".
Error processError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::Of("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(status));
    // For example, signal 11 with a core gives "signal: segmentation fault (core dumped)".
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::Of(text);
  }
  // Not reached: stopped children are not reported to the wait.
  return Error::Of("wait status " + std::to_string(status));
}

Error internalError(const std::string& sentence, const std::string& output) {
  // The sentence comes first and the trimmed command output follows on a second line; empty output
  // still leaves the "Internal error: " label.
  return Error::Of(sentence + "\nInternal error: " + trimSpace(output));
}

}  // namespace korvalent
