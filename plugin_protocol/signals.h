// How the service process takes signals: hang-up, interrupt and termination
// end it at once with status 2; quit and abort end it with status 2 after a
// report of its threads on standard error; a set of others is ignored.
#pragma once

#include <string>

namespace plugin_protocol {

// Blocks the signals that end the process in the calling thread, sets the
// ignored ones to be ignored, and starts the one thread that waits for the
// blocked ones. Call it before any other thread starts, so that every later
// thread inherits the blocked set. The child-status signal keeps its default:
// ignoring it would make the kernel reap commands and lose their exit status.
void installSignalHandling();

// The report written on quit and abort: one line per thread of the process
// with its id, name and state.
std::string threadReport(int signal);

}  // namespace plugin_protocol
