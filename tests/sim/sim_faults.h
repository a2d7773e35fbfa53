// Faults of the simulated tools: which run a fault hits, how a fault is
// described on the command line of qzsim-ctl, and hanging until released.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/sim/sim_state.h"

namespace qzsim {

// Whether `f` hits a run of `tool` with `args`: same tool, and f.match is
// empty or occurs as a contiguous run of the arguments.
bool faultMatches(const Fault& f, const std::string& tool, const std::vector<std::string>& args);

// The first fault that fires on the run; a one-shot fault is removed from
// `st`. A fault with `every` above 1 counts the run and fires only on every
// every-th match; on the others the search goes on past it. `changed` is set
// when `st` changed (a count, a removal).
std::optional<Fault> takeFault(State& st, const std::string& tool,
                               const std::vector<std::string>& args, bool& changed);

// Parses "TOOL [--match WORD]... [--stdout TEXT] [--stderr TEXT] [--exit N]
// [--signal SIG] [--core] [--delay MS] [--hang] [--every N] [--once]". TEXT
// is in escape() form (so "\n" is a line feed); SIG is a number or a name
// such as KILL or SIGSEGV.
Fault parseFault(const std::vector<std::string>& words);

// Sleeps `ms` milliseconds (a slow answer).
void sleepFor(int64_t ms);

// A signal's number from "9", "KILL" or "SIGKILL"; nullopt when unknown.
std::optional<int> signalNumber(const std::string& text);

// Blocks until `qzsim-ctl release` (or reset) removes this run's hang file.
void hangUntilReleased(const std::string& tool);

// Dies by `sig`, writing a core when `core` is set and the system lets it
// (the core goes to kCoreDir). Returns only for a signal whose default
// action doesn't end the process.
void dieBySignal(int sig, bool core);

}  // namespace qzsim
