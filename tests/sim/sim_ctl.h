// qzsim-ctl: the control command of the simulated storage stack, for the
// harness and for tests. Run `qzsim-ctl help` for its sub-commands.
#pragma once

#include <string>
#include <vector>

namespace qzsim {

// Runs one control sub-command; returns the exit status.
int ctlMain(const std::vector<std::string>& args);

}  // namespace qzsim
