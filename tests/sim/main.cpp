// qzsim: one program for every simulated tool of the Korvalent storage
// stack. It acts as the tool named by the base name of the path it was
// installed at (qzprint, qzassist, ..., mkfs.qzfs, mount.qzfs), or as the
// control command when named qzsim or qzsim-ctl.
//
// Every tool run first appends its invocation to the journal, then applies
// a matching fault if there is one, then does its work on the state, all
// under the state lock (released while a fault makes it slow or hang).
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/sim_ctl.h"
#include "tests/sim/sim_faults.h"
#include "tests/sim/sim_journal.h"
#include "tests/sim/sim_state.h"
#include "tests/sim/sim_tools.h"

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int runTool(const qzsim::ToolEntry& tool, const std::string& name, const qzsim::Invocation& inv) {
  using namespace qzsim;
  auto lock = std::make_unique<StateLock>();
  appendJournal(kJournalFile, inv);
  State st = loadState();
  bool changed = false;
  auto fault = takeFault(st, name, inv.args, changed);
  if (changed) saveState(st);
  if (fault) {
    for (const auto& [fd, text] : fault->output) writeOut(fd, text);
    if (fault->delayMs > 0) {
      // Slow, not stuck: other runs go on meanwhile.
      lock.reset();
      sleepFor(fault->delayMs);
      lock = std::make_unique<StateLock>();
      st = loadState();
    }
    if (fault->hang) {
      lock.reset();
      hangUntilReleased(name);
      lock = std::make_unique<StateLock>();
      st = loadState();
    }
    if (fault->signal != 0) {
      lock.reset();
      dieBySignal(fault->signal, fault->core);
    }
    if (fault->exitStatus) return *fault->exitStatus;
  }
  Context ctx{name, inv.args, std::move(st)};
  try {
    tool.run(ctx);
  } catch (const ToolError&) {
    // What was done before the failure stays done, as with a real tool.
    if (ctx.dirty) saveState(ctx.st);
    throw;
  }
  if (ctx.dirty) saveState(ctx.st);
  return ctx.status;
}

}  // namespace

int main(int argc, char** argv) {
  qzsim::Invocation inv = qzsim::captureInvocation(argc, argv);
  // The installed copy's own path names the tool, whatever argv[0] says.
  std::string name = baseName(inv.program.empty() ? inv.argv0 : inv.program);
  const qzsim::ToolEntry* tool = qzsim::findTool(name);
  if (!tool) {
    std::string fromArgv0 = baseName(inv.argv0);
    tool = qzsim::findTool(fromArgv0);
    if (tool) name = fromArgv0;
  }
  try {
    if (!tool) return qzsim::ctlMain(inv.args);
    return runTool(*tool, name, inv);
  } catch (const qzsim::ToolError& e) {
    qzsim::err((tool ? name : std::string("qzsim-ctl")) + ": ERROR: " + e.message + "\n");
    return e.status;
  } catch (const std::exception& e) {
    qzsim::err(name + ": ERROR: " + e.what() + "\n");
    return 1;
  }
}
