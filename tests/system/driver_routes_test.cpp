// The driver behind the route table, against the simulated stack: one HTTP
// request in, the exact answer out, and exactly the tool runs it caused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/qzvm/docker/korvalent_driver.h"
#include "log/capture.h"
#include "plugin_protocol/routes.h"
#include "tests/system/storage_test_support.h"

namespace {

using plugin_protocol::HttpAnswer;
using plugin_protocol::HttpRequest;
using plugin_protocol::kProtocolContentType;
using storagetest::ToolRun;

// Every field of the protocol answer is present here, empty or null, and a line feed ends it. A
// call that succeeds with nothing to report answers exactly this, so the tests compare whole
// bodies byte for byte.
constexpr char kEmptyAnswer[] =
    "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n";

// Drives the route table in-process rather than over a socket. The `sim`, `capture` and `runs()`
// used below come from `StorageTest`.
class DriverRoutesTest : public storagetest::StorageTest {
 protected:
  HttpAnswer post(const std::string& path, const std::string& body) {
    // Every route is reached with POST; the path picks the handler and the body is the raw JSON
    // text.
    return routes.answer(HttpRequest{"POST", path, body});
  }

  // `driver` must stay above `routes`: members are initialized in declaration order, and `routes`
  // is constructed from `driver`.
  korvalent::KorvalentDriver driver{"tarnwel"};
  plugin_protocol::Routes routes{driver};
};

TEST_F(DriverRoutesTest, CreateOfAnExistingVolumeOnlyAsksWhetherItExists) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  // Clears the journal so that the tool runs made while setting up the volume are not counted in
  // `runs()`.
  sim.clearJournal();

  HttpAnswer a = post("/VolumeDriver.Create", R"({"Name":"vol1","Opts":{"size":"1g","maxiops":"500"}})");

  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, kProtocolContentType);
  EXPECT_EQ(a.body, kEmptyAnswer);
  // Only the existence query runs for an existing volume; its size and maxiops options reach no
  // tool.
  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "vol1"}}));
}

TEST_F(DriverRoutesTest, CreateHandsTheOptionsToTheTools) {
  sim.addDiskGroup("dockerdg");
  sim.clearJournal();

  HttpAnswer a = post("/VolumeDriver.Create",
                      R"({"Name":"vol2","Opts":{"size":"1g","maxiops":"+500","Size":"2g","layout":"AUTO"}})");

  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kEmptyAnswer);
  // The order is: the existence query, the disk group listing, the make, a volume group named name
  // + "_grp", its limit, then the file system.
  EXPECT_EQ(runs(), (std::vector<ToolRun>{
                        {"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "vol2"},
                        {"/usr/sbin/qzdg", "list", "dockerdg"},
                        {"/usr/sbin/qzassist", "-g", "dockerdg", "make", "vol2", "1g", "layout=AUTO"},
                        {"/etc/qz/bin/qzvolgrp", "-g", "dockerdg", "make", "vol2_grp", "vol2"},
                        {"/etc/qz/bin/qzvolgrp", "-g", "dockerdg", "set", "vol2_grp", "maxiops=500"},
                        {"/usr/sbin/mkfs.qzfs", "/dev/qz/dsk/dockerdg/vol2"},
                    }));
  // The mount directory is the volume name, "_" and the disk group under /dockerfs.
  EXPECT_TRUE(simtest::pathExists("/dockerfs/vol2_dockerdg"));
}

// Names that would change what a storage command does are refused before
// anything is read, run or logged.
TEST_F(DriverRoutesTest, RefusedNamesRunAndLogNothing) {
  sim.addDiskGroup("dockerdg");
  sim.clearJournal();
  const char* routesWithNames[] = {"/VolumeDriver.Create", "/VolumeDriver.Remove", "/VolumeDriver.Path",
                                   "/VolumeDriver.Mount",  "/VolumeDriver.Unmount", "/VolumeDriver.Get"};
  const struct {
    const char* body;
    const char* err;
  } bodies[] = {
      {R"({"Name":"a/b"})", R"(Invalid volume name \"a/b\": a volume name must not contain \"/\")"},
      {R"({"Name":"../../etc"})", R"(Invalid volume name \"../../etc\": a volume name must not contain \"/\")"},
      {R"({"Name":""})", R"(Invalid volume name \"\": a volume name must not be empty)"},
      {"null", R"(Invalid volume name \"\": a volume name must not be empty)"},
      {R"({"Name":"-rf"})", R"(Invalid volume name \"-rf\": a volume name must not begin with \"-\")"},
  };
  for (const char* route : routesWithNames) {
    for (const auto& b : bodies) {
      // Cleared on each pass, so the log check covers this one request only.
      capture.clear();
      HttpAnswer a = post(route, b.body);
      EXPECT_EQ(a.status, 500) << route << " " << b.body;
      // The expected error texts already hold their quotes JSON-escaped as \", so they go into the
      // body as they are.
      EXPECT_EQ(a.body, std::string("{\"Mountpoint\":\"\",\"Err\":\"") + b.err +
                            "\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n")
          << route;
      EXPECT_TRUE(capture.records().empty()) << route << " " << b.body;
    }
  }
  // Checked once after all 30 requests: none of them ran any tool.
  EXPECT_TRUE(sim.journal().empty());
}

// Option values that the tools would read as options are refused before
// anything is made; an existing volume is still a success whatever its
// options.
TEST_F(DriverRoutesTest, CreateRefusesOptionValuesThatLookLikeOptions) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "old");
  const struct {
    const char* key;
    const char* value;
    const char* err;
  } cases[] = {
      {"sourcevol", "-x", R"(Invalid value \"-x\" of option sourcevol: it must not begin with \"-\")"},
      {"size", "-1g", R"(Invalid value \"-1g\" of option size: it must not begin with \"-\")"},
      {"service_group", "--all", R"(Invalid value \"--all\" of option service_group: it must not begin with \"-\")"},
  };
  for (const auto& c : cases) {
    sim.clearJournal();
    // Builds the tail of a create body, e.g. for size: ,"Opts":{"size":"-1g"}}
    const std::string opts = std::string(R"(,"Opts":{")") + c.key + R"(":")" + c.value + R"("}})";

    HttpAnswer refused = post("/VolumeDriver.Create", R"({"Name":"new")" + opts);
    // The option values are refused only once the volume is known not to exist; the run check
    // below shows that the existence query still ran first.
    EXPECT_EQ(refused.status, 500) << c.key;
    EXPECT_EQ(refused.body, std::string("{\"Mountpoint\":\"\",\"Err\":\"") + c.err +
                                "\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n");
    // Only the existence query ran.
    EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "new"}})) << c.key;

    // The same bad options are ignored for "old", because a create of an existing volume returns
    // before reading them.
    HttpAnswer existing = post("/VolumeDriver.Create", R"({"Name":"old")" + opts);
    EXPECT_EQ(existing.status, 200) << c.key;
    EXPECT_EQ(existing.body, kEmptyAnswer);
  }
  EXPECT_FALSE(sim.volume("dockerdg", "new").has_value());
}

TEST_F(DriverRoutesTest, ListWithNoVolumesAnswersNull) {
  sim.addDiskGroup("dockerdg");
  HttpAnswer a = post("/VolumeDriver.List", "{}");
  EXPECT_EQ(a.status, 200);
  // With no volumes, Volumes stays null rather than an empty array, so the body equals
  // kEmptyAnswer.
  EXPECT_EQ(a.body, kEmptyAnswer);
}

TEST_F(DriverRoutesTest, ListAnswersEveryVolumeWithADevice) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  sim.addVolume("dockerdg", "vol2");
  // A volume without a device is left out of the list, although it exists in the disk group.
  sim.addVolume("dockerdg", "nodev", {.device = false, .fileSystem = false});
  HttpAnswer a = post("/VolumeDriver.List", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":["
            "{\"Name\":\"vol1\",\"Mountpoint\":\"/dockerfs/vol1_dockerdg\"},"
            "{\"Name\":\"vol2\",\"Mountpoint\":\"/dockerfs/vol2_dockerdg\"}],"
            "\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n");
}

TEST_F(DriverRoutesTest, ListFailureAnswersTheErrorWithoutVolumes) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  // Makes qzprint write this text to stderr and exit with 11.
  sim.fault(simtest::Fault("qzprint").stderrText("qzprint: disk group dockerdg not found\n").exitWith(11));
  HttpAnswer a = post("/VolumeDriver.List", "{}");
  EXPECT_EQ(a.status, 500);
  // The error joins a fixed heading, a line feed, "Internal error: " and the stderr text without
  // its last line feed. Volumes stays null even though vol1 exists.
  EXPECT_EQ(a.body,
            "{\"Mountpoint\":\"\",\"Err\":\"Error getting list of volumes\\nInternal error: qzprint: disk group "
            "dockerdg not found\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n");
}

TEST_F(DriverRoutesTest, GetAndPathPutTheDirectoryInDifferentFields) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");

  HttpAnswer get = post("/VolumeDriver.Get", R"({"Name":"vol1"})");
  EXPECT_EQ(get.status, 200);
  // Get puts the directory inside Volume.Mountpoint; Path, below, puts it in the top-level
  // Mountpoint.
  EXPECT_EQ(get.body,
            "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,"
            "\"Volume\":{\"Name\":\"vol1\",\"Mountpoint\":\"/dockerfs/vol1_dockerdg\"},"
            "\"Capabilities\":{\"Scope\":\"\"}}\n");

  HttpAnswer path = post("/VolumeDriver.Path", R"({"Name":"vol1"})");
  EXPECT_EQ(path.status, 200);
  EXPECT_EQ(path.body,
            "{\"Mountpoint\":\"/dockerfs/vol1_dockerdg\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,"
            "\"Capabilities\":{\"Scope\":\"\"}}\n");

  // The lookup is case-sensitive: VOL1 doesn't match vol1.
  HttpAnswer missing = post("/VolumeDriver.Get", R"({"Name":"VOL1"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body,
            "{\"Mountpoint\":\"\",\"Err\":\"Volume VOL1 doesn't exist\",\"Volumes\":null,\"Volume\":null,"
            "\"Capabilities\":{\"Scope\":\"\"}}\n");
}

TEST_F(DriverRoutesTest, CapabilitiesAnswerTheScopeOfTheDiskGroup) {
  const struct {
    bool shared;
    const char* scope;
  } cases[] = {{true, "global"}, {false, "local"}};
  for (const auto& c : cases) {
    // Reset on each pass, so that the second pass adds dockerdg afresh with its own shared
    // setting.
    sim.reset();
    sim.addDiskGroup("dockerdg", {.shared = c.shared});
    // A name with "/" doesn't matter here: capabilities read nothing of it.
    HttpAnswer a = post("/VolumeDriver.Capabilities", R"({"Name":"x/y"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string("{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,"
                                  "\"Capabilities\":{\"Scope\":\"") +
                          c.scope + "\"}}\n");
  }
}

// The whole life of a volume through the routes alone.
TEST_F(DriverRoutesTest, CreateMountUnmountRemove) {
  sim.addDiskGroup("dockerdg");
  const std::string answerWithDir =
      "{\"Mountpoint\":\"/dockerfs/life_dockerdg\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,"
      "\"Capabilities\":{\"Scope\":\"\"}}\n";

  EXPECT_EQ(post("/VolumeDriver.Create", R"({"Name":"life"})").body, kEmptyAnswer);
  EXPECT_EQ(post("/VolumeDriver.Mount", R"({"Name":"life","ID":"c1"})").body, answerWithDir);
  EXPECT_TRUE(simtest::isMountPoint("/dockerfs/life_dockerdg"));
  // A second mount under another ID succeeds too, and the single unmount below still takes the
  // mount away.
  EXPECT_EQ(post("/VolumeDriver.Mount", R"({"Name":"life","ID":"c2"})").body, answerWithDir);
  EXPECT_EQ(post("/VolumeDriver.Unmount", R"({"Name":"life"})").body, kEmptyAnswer);
  EXPECT_FALSE(simtest::isMountPoint("/dockerfs/life_dockerdg"));

  HttpAnswer again = post("/VolumeDriver.Unmount", R"({"Name":"life"})");
  EXPECT_EQ(again.status, 500);
  // Once the directory is no longer a mount point, a second unmount fails with 500. Only the start
  // of the message is checked, by substring.
  EXPECT_NE(again.body.find("Error occurred while accessing the mountpoint /dockerfs/life_dockerdg"),
            std::string::npos)
      << again.body;

  // Remove deletes both the volume and its mount directory.
  EXPECT_EQ(post("/VolumeDriver.Remove", R"({"Name":"life"})").body, kEmptyAnswer);
  EXPECT_FALSE(simtest::pathExists("/dockerfs/life_dockerdg"));
  EXPECT_FALSE(sim.volume("dockerdg", "life").has_value());
}

}  // namespace
