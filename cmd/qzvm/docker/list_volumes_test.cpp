/*
 * Checks volumeNamePipeline twice: once against its exact text for one disk group, and once by
 * running it through runShellApart with a script that takes the listing program's place. SetUp
 * writes that script into a fresh temporary directory, run points the pipeline at it, and calls
 * reads back one line per invocation, so a test can check both which names come out and which
 * arguments the program was given. The script answers three arguments with a group listing, and
 * otherwise picks its reply by the volume name in the fifth argument.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qzvm/docker/volume_internal.h"

namespace korvalent {
namespace {

namespace fs = std::filesystem;

TEST(VolumeNamePipeline, DefaultDiskGroup) {
  EXPECT_EQ(volumeNamePipeline("dockerdg"),
            "for i in `/usr/sbin/qzprint -g 'dockerdg' -m | grep ^vol | awk '{print $2}'`; "
            "do o=`/usr/sbin/qzprint -g 'dockerdg' -m -v $i | grep node_bdev`; printf '%s %s\\n' \"$i\" \"$o\"; done | "
            "grep -e \"node_bdev=[0-9].*/[0-9].*\" | awk '{print $1}'");
}

// Runs the pipeline against a stand-in for the volume manager's listing
// program, which records every call's arguments and answers with a fixed
// set of records.
class PipelineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwel-pipeline-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tool_ = dir_ + "/qzprint";
    std::ofstream script(tool_);
    // Each call is one line of arguments, each argument between < and >.
    script << "#!/bin/sh\n"
           << "for a in \"$@\"; do printf '<%s>' \"$a\"; done >> '" << dir_ << "/calls'\n"
           << "echo >> '" << dir_ << "/calls'\n"
           << "if [ $# -eq 3 ]; then\n"
           << "  printf 'dg %s\\nvol v1 x\\nplex p1 v1\\nvol v2 x\\nvol v3 x\\nvol v4 x\\nvol v5 x\\n' \"$2\"\n"
           << "  exit 0\n"
           << "fi\n"
           << "case \"$5\" in\n"
           << "  v1) echo 'vol v1'; echo 'node_bdev=199/1000' ;;\n"
           << "  v2) echo 'vol v2'; echo 'node_bdev=none' ;;\n"
           << "  v3) echo '  node_bdev=12/7 more' ;;\n"
           << "  v4) echo 'no device line' ;;\n"
           << "  v5) echo 'node_bdev=7/x' ;;\n"
           << "esac\n";
    script.close();
    ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The pipeline for `dg`, with the listing program swapped for the stand-in.
  SplitOutput run(const std::string& dg) {
    std::string line = volumeNamePipeline(dg);
    const std::string real = "/usr/sbin/qzprint";
    // The search goes on past the path just inserted, so the new text is never searched again.
    for (size_t at = line.find(real); at != std::string::npos; at = line.find(real, at + tool_.size())) {
      line.replace(at, real.size(), tool_);
    }
    return runShellApart(line);
  }

  std::vector<std::string> calls() {
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string dir_;
  std::string tool_;
};

TEST_F(PipelineRun, KeepsOnlyVolumesWithABlockDeviceNumber) {
  SplitOutput got = run("dockerdg");
  // Only lines of the form "node_bdev=digit.../digit..." survive: v1 (199/1000) and v3 (12/7, even
  // with leading blanks) pass; v2 (none), v4 (no such line, so only "v4 ") and v5 (7/x, no digit
  // after the slash) are dropped.
  EXPECT_EQ(got.out, "v1\nv3\n");
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(got.procErr);
  // One group listing, then one call per "vol" line; the "plex" line is skipped by grep ^vol.
  EXPECT_EQ(calls(), (std::vector<std::string>{"<-g><dockerdg><-m>", "<-g><dockerdg><-m><-v><v1>",
                                               "<-g><dockerdg><-m><-v><v2>", "<-g><dockerdg><-m><-v><v3>",
                                               "<-g><dockerdg><-m><-v><v4>", "<-g><dockerdg><-m><-v><v5>"}));
}

// Each name must arrive as exactly one argument after -g, even "-m" or one holding quotes,
// backslashes or backquotes, and no name may cause a command to run.
TEST_F(PipelineRun, HostileDiskGroupReachesTheToolAsOneArgument) {
  const std::string marker = dir_ + "/ran";
  const std::vector<std::string> groups = {
      "d'g",
      "two words",
      "x`touch " + marker + "`",
      "$(touch " + marker + ")",
      "semi;colon|pipe&>out",
      "back\\slash",
      "back\\\\twice\\`",
      "'",
      "*",
      "-m",
  };
  for (const std::string& dg : groups) {
    SCOPED_TRACE(dg);
    // Cleared before each name so the six recorded lines belong to this run alone.
    fs::remove(dir_ + "/calls");
    SplitOutput got = run(dg);
    EXPECT_EQ(got.out, "v1\nv3\n");
    EXPECT_EQ(got.err, "");
    std::vector<std::string> seen = calls();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "<-g><" + dg + "><-m>");
    EXPECT_EQ(seen[1], "<-g><" + dg + "><-m><-v><v1>");
    // The marker appears only if a substitution inside a name was executed.
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace korvalent
