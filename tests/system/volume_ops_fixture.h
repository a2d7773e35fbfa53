// Shared by the system tests of the volume operations (create, mount,
// unmount, list and path, remove), which call the storage operations in this
// process against the simulated stack: a fixture with the disk group
// "dockerdg", no defaults file and a log capture, and short ways to read the
// journal and the records.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/capture.h"
#include "tests/system/sim_fixture.h"

namespace voltest {

using tlog::Level;

// A tool run as its program's base name followed by its arguments.
using Words = std::vector<std::string>;

struct Record {
  Level level;
  std::string message;
  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << tlog::levelName(r.level) << " \"" << r.message << "\"}";
}

class VolumeOpsTest : public simtest::SimTest {
 protected:
  void SetUp() override {
    simtest::SimTest::SetUp();
    if (IsSkipped()) return;
    unlink(korvalent::kDefaultsFile);
    sim.addDiskGroup("dockerdg");
  }

  void TearDown() override {
    // The defaults file outlives the stack's reset; leave none for the next
    // test. Outside the harness it is the host's own: leave it alone.
    if (!IsSkipped()) unlink(korvalent::kDefaultsFile);
  }

  void setDefaults(const std::string& text) { simtest::writeFile(korvalent::kDefaultsFile, text); }

  // Every tool run since the last clear, in order; with `tool`, only its runs.
  std::vector<Words> runs(const std::string& tool = "") {
    std::vector<Words> all;
    for (const auto& inv : sim.journal(tool)) {
      Words w{inv.tool()};
      w.insert(w.end(), inv.args.begin(), inv.args.end());
      all.push_back(w);
    }
    return all;
  }

  void clearAll() {
    sim.clearJournal();
    capture.clear();
  }

  std::vector<Record> records() {
    std::vector<Record> all;
    for (const auto& r : capture.records()) all.push_back({r.level, r.message});
    return all;
  }

  // The records whose message starts with one of `prefixes`, in order.
  std::vector<Record> recordsOf(const std::vector<std::string>& prefixes) {
    std::vector<Record> some;
    for (const auto& r : records()) {
      for (const auto& p : prefixes) {
        if (r.message.rfind(p, 0) == 0) {
          some.push_back(r);
          break;
        }
      }
    }
    return some;
  }

  bool hasRecord(Level level, const std::string& message) {
    for (const auto& r : records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }

  tlog::Capture capture;
};

// Whether `path` itself, not a link, is a directory.
inline bool isDirectory(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

}  // namespace voltest
