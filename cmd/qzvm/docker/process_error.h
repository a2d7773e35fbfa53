// The texts of process errors: how a command that ended badly is described.
#pragma once

#include <string>

#include "base/error.h"

namespace korvalent {

// The description of signal `sig`: "killed", "terminated", ..., or
// "signal N" for a signal without one.
std::string signalDescription(int sig);

// The error for a process that ended with the waitpid status `status`: none
// for exit status 0, "exit status N", or "signal: <description>" with
// " (core dumped)" when a core was written.
base::Error processError(int status);

}  // namespace korvalent
