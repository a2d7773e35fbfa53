// Hostile input through the service's socket: volume names, create option
// values and defaults-file values that hold shell syntax (quotes, "$(...)",
// backquotes, ";", "|", "&", line feeds, "*", blanks, tabs, backslashes, NUL)
// go through every call of the real service binary. Each call must run
// exactly the simulated tools its command lines name, with every value
// reaching its tool whole, and must answer exactly. Canaries in the values
// (a file made in the service's working directory, a disk group made with
// qzsim-ctl, a run of qzdisk with a canary word) show any value that a shell
// ran; and since every call's tool runs are compared whole, so would any
// other stray run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/service_support.h"
#include "tests/system/sim_fixture.h"

namespace servicetest {
namespace {

using Words = std::vector<std::string>;  // a tool's base name, then its arguments
using Runs = std::vector<Words>;
using Options = std::map<std::string, std::string>;

constexpr char kDefaultsFile[] = "/etc/qz/docker/qzkorvalent-default.conf";
// The service's working directory: a file made by a canary lands here, and
// the list pipeline's glob expansion sees no file.
constexpr char kCanaryDir[] = "/run/docker/hostile-cwd";
constexpr char kCanaryDg[] = "canarydg";
constexpr char kDg[] = "dockerdg";
constexpr char kBystander[] = "bystander";
// 200m in 512-byte sectors is 409600; 30 percent of it.
constexpr char kDefaultCacheSize[] = "122880";

// A hostile value and how a naive shell line would have to hold it for its
// canary to fire (bare, or inside single quotes that it breaks out of).
struct Hostile {
  const char* label;
  std::string text;
  bool breaksSingleQuotes = false;
};
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.label << " " << ::testing::PrintToString(h.text); }

std::string nul(const char* before, const char* after) { return std::string(before) + '\0' + after; }

// Each value that can run something carries a canary of its own. "${IFS}"
// keeps a canary free of blanks, so that such a name also goes through the
// list pipeline whole.
const std::vector<Hostile>& hostileValues() {
  static const std::vector<Hostile> values = {
      {"SingleQuoteBreakout", "x';touch${IFS}canary1;'y", true},
      {"SingleQuotes", "it's 'q' ''", false},
      {"DoubleQuotes", "say\"$(touch${IFS}canary2)\"", false},
      {"CommandSubstitution", "$(touch canary3)", false},
      {"BackquotesQzsimCtl", "`qzsim-ctl dg-add canarydg`", false},
      {"BackquotesTouch", "`touch${IFS}canary4`", false},
      {"Semicolons", "v;qzdisk canary5;touch canary5", false},
      {"Pipe", "v|touch${IFS}canary6", false},
      {"Ampersands", "v&touch${IFS}canary7&", false},
      {"LineFeeds", "v\nqzdisk canary8\ntouch canary8\n", false},
      {"Star", "*", false},
      {"BlanksAndTabs", " v 1\t2 ", false},
      {"Backslashes", "back\\slash\\'$(touch${IFS}canary9)'\\", true},
      {"AllAtOnce", "'\"`$(;|&*\\", false},
  };
  return values;
}

std::string caseName(const ::testing::TestParamInfo<Hostile>& info) { return info.param.label; }

// --- Expected texts -----------------------------------------------------------------------

// A JSON text as the service writes it (and as a client may send it).
std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string answer(const std::string& mountpoint, const std::string& err, const std::string& volumes = "null",
                   const std::string& volume = "null", const std::string& scope = "") {
  return "{\"Mountpoint\":" + json(mountpoint) + ",\"Err\":" + json(err) + ",\"Volumes\":" + volumes +
         ",\"Volume\":" + volume + ",\"Capabilities\":{\"Scope\":" + json(scope) + "}}\n";
}
const std::string kSuccess = answer("", "");
std::string failure(const std::string& err) { return answer("", err); }
std::string volumeObject(const std::string& name, const std::string& dir) {
  return "{\"Name\":" + json(name) + ",\"Mountpoint\":" + json(dir) + "}";
}

std::string nameBody(const std::string& name) { return "{\"Name\":" + json(name) + "}"; }
std::string createBody(const std::string& name, const Options& opts) {
  std::string body = "{\"Name\":" + json(name) + ",\"Opts\":{";
  for (const auto& [key, value] : opts) {
    if (body.back() != '{') body += ",";
    body += json(key) + ":" + json(value);
  }
  return body + "}}";
}

// The output of a failed command as an error text carries it: without the
// blanks and line feeds around it (the values here are ASCII).
std::string trimmed(const std::string& s) {
  const char* space = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The value's pieces between blanks, tabs and line feeds.
Words pieces(const std::string& s) {
  Words out;
  size_t i = 0;
  while ((i = s.find_first_not_of(" \t\n", i)) != std::string::npos) {
    size_t end = s.find_first_of(" \t\n", i);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

bool hasBlank(const std::string& s) { return s.find_first_of(" \t\n") != std::string::npos; }

Runs operator+(Runs a, const Runs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Words operator+(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- The fixture ----------------------------------------------------------------------------

// A test with the service running in kCanaryDir, no defaults file, and the
// disk group dockerdg.
class HostileInputTest : public simtest::ServiceSimTest {
 protected:
  void SetUp() override {
    ServiceSimTest::SetUp();
    if (IsSkipped()) return;
    inside_ = true;
    ::unlink(kDefaultsFile);
    freshCanaryDir();
    sim.addDiskGroup(kDg);
  }

  void TearDown() override {
    if (!inside_) return;
    service_.reset();
    ::unlink(kDefaultsFile);
    std::error_code ec;
    std::filesystem::remove_all(kCanaryDir, ec);
    std::filesystem::remove_all(kSocketDir, ec);
  }

  // Emptied, not replaced: it stays the running service's working directory.
  static void freshCanaryDir() {
    std::filesystem::create_directories(kCanaryDir);
    for (const auto& entry : std::filesystem::directory_iterator(kCanaryDir)) {
      std::filesystem::remove_all(entry.path());
    }
  }

  // Starts the service with kCanaryDir as its working directory.
  ::testing::AssertionResult startService() {
    const std::string here = std::filesystem::current_path().string();
    if (::chdir(kCanaryDir) != 0) return ::testing::AssertionFailure() << "cannot enter " << kCanaryDir;
    service_ = std::make_unique<Service>(binary_);
    if (::chdir(here.c_str()) != 0) return ::testing::AssertionFailure() << "cannot return to " << here;
    return service_->waitServing();
  }

  // An empty stack with dockerdg again, between the parts of one test.
  void resetStack() {
    sim.reset();
    freshCanaryDir();
    sim.addDiskGroup(kDg);
  }

  static void writeDefaults(const std::string& content) {
    std::filesystem::create_directories("/etc/qz/docker");
    simtest::writeFile(kDefaultsFile, content);
  }

  Runs runs() {
    Runs out;
    for (const auto& inv : sim.journal()) out.push_back(Words{inv.tool()} + inv.args);
    return out;
  }

  // What a value that a shell ran would have left behind, or "".
  std::string canaryTrace() {
    std::string trace;
    for (const auto& entry : std::filesystem::directory_iterator(kCanaryDir)) {
      trace += " file " + entry.path().filename().string();
    }
    if (sim.state().dgs.count(kCanaryDg)) trace += " disk group " + std::string(kCanaryDg);
    for (const auto& inv : sim.journal("qzdisk")) {
      if (!inv.args.empty() && inv.args[0].rfind("canary", 0) == 0) {
        trace += " qzdisk run " + ::testing::PrintToString(inv.args);
      }
    }
    return trace;
  }

  // One request on a fresh connection: its exact answer, exactly the tool
  // runs `expected`, and no canary trace.
  void call(const std::string& route, const std::string& body, int status, const std::string& expectedBody,
            const Runs& expected) {
    SCOPED_TRACE(route + " " + body);
    sim.clearJournal();
    Answer a = ask(kSocketPath, "POST", "/VolumeDriver." + route, body);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status(), status) << a;
    EXPECT_EQ(a.header("Content-Type"), kProtocolType) << a;
    EXPECT_EQ(a.body, expectedBody) << a;
    EXPECT_EQ(runs(), expected);
    EXPECT_EQ(canaryTrace(), "");
  }

  // The same, for a call whose runs depend on the list pipeline: the disk
  // group listing, the record listing, then one record listing of each
  // listed word, in an order of the volume manager's choosing.
  void listingCall(const std::string& route, const std::string& body, int status,
                   const std::vector<std::string>& bodies, const std::string& dg, Words words) {
    SCOPED_TRACE(route + " " + body);
    sim.clearJournal();
    Answer a = ask(kSocketPath, "POST", "/VolumeDriver." + route, body);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status(), status) << a;
    EXPECT_THAT(bodies, ::testing::Contains(a.body)) << a;
    Runs got = runs();
    ASSERT_GE(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], (Words{"qzprint", "-g", dg}));
    EXPECT_EQ(got[1], (Words{"qzprint", "-g", dg, "-m"}));
    Runs perVolume(got.begin() + 2, got.end());
    Runs expected;
    for (const auto& w : words) expected.push_back({"qzprint", "-g", dg, "-m", "-v", w});
    std::sort(perVolume.begin(), perVolume.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(perVolume, expected);
    EXPECT_EQ(canaryTrace(), "");
  }

  std::unique_ptr<Service> service_;

 private:
  bool inside_ = false;
};

// --- The canaries fire when a shell reads the values unquoted -------------------------------

class HostileCanaryTest : public HostileInputTest, public ::testing::WithParamInterface<Hostile> {};
INSTANTIATE_TEST_SUITE_P(Values, HostileCanaryTest, ::testing::ValuesIn(hostileValues()), caseName);

// The other tests show that no canary fired; this shows that each canary
// does leave its trace when a shell runs the value unquoted.
TEST_P(HostileCanaryTest, CanaryLeavesATraceWhenTheValueIsNotQuoted) {
  const Hostile& h = GetParam();
  const std::string value = h.breaksSingleQuotes ? "'" + h.text + "'" : h.text;
  // Lines of their own, so that a value's "&" sends only its own part to the
  // background; the wait lets that part finish.
  simtest::shell("cd " + std::string(kCanaryDir) + "\n: " + value + "\nwait", true);
  const bool carriesCanary = h.text.find("canary") != std::string::npos;
  if (carriesCanary) {
    EXPECT_NE(canaryTrace(), "");
  } else {
    EXPECT_EQ(canaryTrace(), "");
  }
}

// --- Volume names through every call ----------------------------------------------------------

class HostileNameTest : public HostileInputTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  void SetUp() override {
    HostileInputTest::SetUp();
    if (IsSkipped()) return;
    addBystander();
    ASSERT_TRUE(startService());
  }

  // A volume with an empty mount directory that no call for another name
  // may touch.
  void addBystander() {
    sim.addVolume(kDg, kBystander);
    std::filesystem::create_directories(bystanderDir());
  }
  static std::string bystanderDir() { return "/dockerfs/" + std::string(kBystander) + "_dockerdg"; }
  void expectBystanderUntouched() {
    EXPECT_TRUE(sim.volume(kDg, kBystander));
    EXPECT_TRUE(std::filesystem::is_directory(bystanderDir()));
    EXPECT_FALSE(simtest::isMountPoint(bystanderDir()));
  }

  const std::string name = GetParam().text;
  const std::string dir = "/dockerfs/" + name + "_dockerdg";
  const std::string dev = "/dev/qz/dsk/dockerdg/" + name;
};
INSTANTIATE_TEST_SUITE_P(Values, HostileNameTest, ::testing::ValuesIn(hostileValues()), caseName);

TEST_P(HostileNameTest, LocalVolumeLife) {
  call("Create", nameBody(name), 200, kSuccess,
       {{"qzprint", "-g", kDg, "-v", name},
        {"qzdg", "list", kDg},
        {"qzassist", "-g", kDg, "make", name, "200m"},
        {"mkfs.qzfs", dev}});
  EXPECT_TRUE(sim.volume(kDg, name));
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  call("Create", createBody(name, {{"size", "1g"}}), 200, kSuccess, {{"qzprint", "-g", kDg, "-v", name}});

  call("Mount", nameBody(name), 200, answer(dir, ""),
       {{"kytmntadm", "display", dir}, {"mount.qzfs", dev, dir, "-o", "rw"}, {"qzassist", "-g", kDg, "listtag", name}});
  EXPECT_TRUE(simtest::isMountPoint(dir));

  // The list splits its words at blanks, so it carries only names without
  // them; the record listing's "vol NAME" line gives it the first word of the
  // name's first line, and that is what it looks up.
  const bool listed = !hasBlank(name);
  Words words{kBystander};
  const Words firstLine = pieces(name.substr(0, name.find('\n')));
  if (!firstLine.empty()) words.push_back(firstLine[0]);
  const std::string missing = "Volume " + name + " doesn't exist";
  listingCall("Path", nameBody(name), listed ? 200 : 500, {listed ? answer(dir, "") : failure(missing)}, kDg, words);
  listingCall("Get", nameBody(name), listed ? 200 : 500,
              {listed ? answer("", "", "null", volumeObject(name, dir)) : failure(missing)}, kDg, words);
  const std::string byst = volumeObject(kBystander, bystanderDir());
  const std::string mine = volumeObject(name, dir);
  listingCall("List", "{}", 200,
              listed ? std::vector<std::string>{answer("", "", "[" + byst + "," + mine + "]"),
                                                answer("", "", "[" + mine + "," + byst + "]")}
                     : std::vector<std::string>{answer("", "", "[" + byst + "]")},
              kDg, words);
  EXPECT_TRUE(simtest::isMountPoint(dir));

  call("Unmount", nameBody(name), 200, kSuccess, {{"kytmntadm", "display", dir}});
  EXPECT_FALSE(simtest::isMountPoint(dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  call("Unmount", nameBody(name), 500, failure("Error occurred while accessing the mountpoint " + dir), {});

  call("Remove", nameBody(name), 200, kSuccess, {{"qzedit", "-g", kDg, "-rf", "rm", name}, {"kytmntadm", "display", dir}});
  EXPECT_FALSE(sim.volume(kDg, name));
  EXPECT_FALSE(simtest::pathExists(dir));
  expectBystanderUntouched();
}

TEST_P(HostileNameTest, ClusterVolumeWithLimitAndCaching) {
  sim.setCacheArea(true);
  const Options opts{{"iocache", "on"}, {"maxiops", "5"}, {"cluster", "yes"}, {"service_group", "sg1"}};
  call("Create", createBody(name, opts), 200, kSuccess,
       {{"qzprint", "-g", kDg, "-v", name},
        {"qzdg", "list", kDg},
        {"jwcache", "list"},
        {"qzassist", "-g", kDg, "make", name, "200m", "tag=iocache=on"},
        {"qzvolgrp", "-g", kDg, "make", name + "_grp", name},
        {"qzvolgrp", "-g", kDg, "set", name + "_grp", "maxiops=5"},
        {"mkfs.qzfs", dev},
        {"kytmntadm", "add", kDg, name, dir, "sg1", "all=cluster"}});
  auto vol = sim.volume(kDg, name);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->volgrp, name + "_grp");

  call("Mount", nameBody(name), 200, answer(dir, ""),
       {{"kytmntadm", "display", dir},
        {"kytmount", dir},
        {"qzassist", "-g", kDg, "listtag", name},
        {"jwcache", "enable", dir}});
  EXPECT_TRUE(simtest::isMountPoint(dir));
  EXPECT_TRUE(sim.ioCachingEnabled(dir));

  call("Unmount", nameBody(name), 200, kSuccess, {{"kytmntadm", "display", dir}, {"kytumount", dir}});
  EXPECT_FALSE(simtest::isMountPoint(dir));

  call("Remove", nameBody(name), 200, kSuccess,
       {{"qzedit", "-g", kDg, "-rf", "rm", name}, {"kytmntadm", "display", dir}, {"kytmntadm", "delete", dir}});
  EXPECT_FALSE(sim.volume(kDg, name));
  EXPECT_TRUE(sim.state().registrations.empty());
  expectBystanderUntouched();
}

TEST_P(HostileNameTest, SnapshotOfAVolume) {
  sim.addVolume(kDg, "src");
  call("Create", createBody(name, {{"sourcevol", "src"}}), 200, kSuccess,
       {{"qzprint", "-g", kDg, "-v", name},
        {"qzdg", "list", kDg},
        {"qzprint", "-g", kDg, "-v", "src"},
        {"qzprint", "-g", kDg, "-v", "src"},
        {"qzprint", "-g", kDg, "-v", "src", "-m"},
        {"qzsnap", "-g", kDg, "prepare", "src"},
        {"qzsnap", "-g", kDg, "make", "source=src/newvol=" + name + "/cachesize=" + kDefaultCacheSize}});
  auto vol = sim.volume(kDg, name);
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->snapshotOf, "src");
  expectBystanderUntouched();
}

// Backslash escapes in a name must reach the list as they are. Printed by
// the shell's echo, "\c" would end the output there, gluing the next
// volume's line to the name ("xzvol"), so that x\cy hid zvol from the list
// and a get request for zvol answered that it didn't exist and removed its
// mount directory as stale; and "\n" would split off a name "victim" that
// isn't there.
TEST_F(HostileInputTest, BackslashEscapesInANameChangeNoOtherVolume) {
  ASSERT_TRUE(startService());
  const std::vector<std::string> names{"zvol", "x\\cy", "a\\nvictim", "back\\\\slash"};
  for (const std::string& name : names) {
    call("Create", nameBody(name), 200, kSuccess,
         {{"qzprint", "-g", kDg, "-v", name},
          {"qzdg", "list", kDg},
          {"qzassist", "-g", kDg, "make", name, "200m"},
          {"mkfs.qzfs", "/dev/qz/dsk/dockerdg/" + name}});
  }
  auto dirOf = [](const std::string& name) { return "/dockerfs/" + name + "_dockerdg"; };

  // The list holds the four names, in any order.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> bodies;
  do {
    std::string volumes;
    for (const auto& name : sorted) volumes += (volumes.empty() ? "[" : ",") + volumeObject(name, dirOf(name));
    bodies.push_back(answer("", "", volumes + "]"));
  } while (std::next_permutation(sorted.begin(), sorted.end()));
  listingCall("List", "{}", 200, bodies, kDg, names);

  for (const std::string& name : names) {
    listingCall("Get", nameBody(name), 200, {answer("", "", "null", volumeObject(name, dirOf(name)))}, kDg, names);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dirOf("zvol")));
  listingCall("Path", nameBody("victim"), 500, {failure("Volume victim doesn't exist")}, kDg, names);
}

// A NUL byte can't reach a program: every command that would carry it fails
// before it runs, and the name must not be cut short at the NUL into the
// name of the volume in front of it.
TEST_F(HostileInputTest, NameWithNulRunsNothingThatCarriesItAndNamesNoOtherVolume) {
  sim.addVolume(kDg, "vol1");
  ASSERT_TRUE(startService());
  call("Mount", nameBody("vol1"), 200, answer("/dockerfs/vol1_dockerdg", ""),
       {{"kytmntadm", "display", "/dockerfs/vol1_dockerdg"},
        {"mount.qzfs", "/dev/qz/dsk/dockerdg/vol1", "/dockerfs/vol1_dockerdg", "-o", "rw"},
        {"qzassist", "-g", kDg, "listtag", "vol1"}});

  const std::string name = nul("vol1", ";touch canary1");
  const std::string dir = "/dockerfs/" + name + "_dockerdg";
  call("Create", nameBody(name), 500, failure("Error occurred while creating a volume " + name + "\nInternal error: "),
       {{"qzdg", "list", kDg}});
  call("Mount", nameBody(name), 500,
       failure("Error creating directory " + dir + " mkdir " + dir + ": invalid argument"), {});
  const std::string missing = "Volume " + name + " doesn't exist";
  listingCall("Path", nameBody(name), 500, {failure(missing)}, kDg, {"vol1"});
  listingCall("Get", nameBody(name), 500, {failure(missing)}, kDg, {"vol1"});
  call("Unmount", nameBody(name), 500, failure("Error occurred while accessing the mountpoint " + dir), {});
  call("Remove", nameBody(name), 500, failure("Error occurred while removing volume " + name + "\nInternal error: "), {});

  EXPECT_TRUE(sim.volume(kDg, "vol1"));
  EXPECT_TRUE(simtest::isMountPoint("/dockerfs/vol1_dockerdg"));
}

// --- Create option values ---------------------------------------------------------------------

struct OptionValue {
  const char* label;
  std::string text;
};
void PrintTo(const OptionValue& v, std::ostream* os) { *os << v.label << " " << ::testing::PrintToString(v.text); }

std::vector<OptionValue> optionValues() {
  std::vector<OptionValue> out;
  for (const auto& h : hostileValues()) out.push_back({h.label, h.text});
  out.push_back({"Nul", nul("64m", ";touch canary1")});
  out.push_back({"NulBetweenWords", nul("a", "b touch${IFS}canary2")});
  return out;
}

class HostileOptionTest : public HostileInputTest, public ::testing::WithParamInterface<OptionValue> {};
INSTANTIATE_TEST_SUITE_P(Values, HostileOptionTest, ::testing::ValuesIn(optionValues()),
                         [](const auto& info) { return std::string(info.param.label); });

// Every option key in turn holds the value, in a create request for vol1.
TEST_P(HostileOptionTest, EachCreateOptionReachesItsToolWhole) {
  const std::string v = GetParam().text;
  const bool nulByte = v.find('\0') != std::string::npos;
  const std::string dir = "/dockerfs/vol1_dockerdg";
  const std::string dev = "/dev/qz/dsk/dockerdg/vol1";
  const Runs start{{"qzprint", "-g", kDg, "-v", "vol1"}, {"qzdg", "list", kDg}};
  auto make = [&](const Words& extra) { return Words{"qzassist", "-g", kDg, "make", "vol1", "200m"} + extra; };
  const Runs plain = start + Runs{make({}), {"mkfs.qzfs", dev}};
  const std::string makeFailed = "Error occurred while creating a volume vol1\nInternal error: ";
  ASSERT_TRUE(startService());

  struct Case {
    const char* key;
    Options more;  // other options of the request
    std::string body;
    Runs runs;
  };
  std::vector<Case> cases;
  // The volume manager refuses the size, in a message that names it.
  cases.push_back({"size", {}, failure(makeFailed + (nulByte ? "" : trimmed("qzassist: ERROR: Invalid length " + v))),
                   start + (nulByte ? Runs{} : Runs{Words{"qzassist", "-g", kDg, "make", "vol1", v}})});
  cases.push_back({"layout", {}, nulByte ? failure(makeFailed) : kSuccess,
                   nulByte ? start : start + Runs{make({"layout=" + v}), {"mkfs.qzfs", dev}}});
  // Values that are not "on", a number or "yes" reach no tool at all.
  cases.push_back({"iocache", {}, kSuccess, plain});
  cases.push_back({"maxiops", {}, kSuccess, plain});
  cases.push_back({"cluster", {}, kSuccess, plain});
  {
    // The source volume's length is the fifth field of its listing's second
    // line; a name with blanks moves it, and the length then reads as none.
    Case c{"sourcevol", {}, kSuccess, start};
    if (nulByte) {
      c.body = failure("Source volume " + v + " does not exist!");
    } else if (hasBlank(v)) {
      c.body = failure("Bad volume size returned, aborting!");
      c.runs = start + Runs{{"qzprint", "-g", kDg, "-v", v}, {"qzprint", "-g", kDg, "-v", v}};
    } else {
      c.runs = start + Runs{{"qzprint", "-g", kDg, "-v", v},
                            {"qzprint", "-g", kDg, "-v", v},
                            {"qzprint", "-g", kDg, "-v", v, "-m"},
                            {"qzsnap", "-g", kDg, "prepare", v},
                            {"qzsnap", "-g", kDg, "make", "source=" + v + "/newvol=vol1/cachesize=" + kDefaultCacheSize}};
    }
    cases.push_back(c);
  }
  {
    Case c{"cacheobjsize", {{"sourcevol", "src"}}, "",
           start + Runs{{"qzprint", "-g", kDg, "-v", "src"},
                        {"qzprint", "-g", kDg, "-v", "src", "-m"},
                        {"qzsnap", "-g", kDg, "prepare", "src"}}};
    const std::string snapFailed = "Error occurred while creating the snapshot of volume src\nInternal error: ";
    if (nulByte) {
      c.body = failure(snapFailed);
    } else {
      c.body = failure(snapFailed + trimmed("qzsnap: ERROR: Invalid cachesize " + v));
      c.runs.push_back({"qzsnap", "-g", kDg, "make", "source=src/newvol=vol1/cachesize=" + v});
    }
    cases.push_back(c);
  }
  cases.push_back({"service_group", {{"cluster", "yes"}},
                   nulByte ? failure("Error occurred while creating HMZ resource for volume vol1\nInternal error: ")
                           : kSuccess,
                   nulByte ? plain : plain + Runs{{"kytmntadm", "add", kDg, "vol1", dir, v, "all=cluster"}}});
  cases.push_back({"extended_attr", {}, nulByte ? failure(makeFailed) : kSuccess,
                   nulByte ? start : start + Runs{make(pieces(v)), {"mkfs.qzfs", dev}}});
  cases.push_back(
      {"extended_fs_attr", {},
       nulByte ? failure("Error occurred while building qzfs file system on volume vol1\nInternal error: ") : kSuccess,
       nulByte ? start + Runs{make({})} : start + Runs{make({}), Words{"mkfs.qzfs", "-o"} + pieces(v) + Words{dev}}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    resetStack();
    if (std::string(c.key) == "sourcevol" && !nulByte) sim.addVolume(kDg, v);
    if (c.more.count("sourcevol")) sim.addVolume(kDg, "src");
    Options opts = c.more;
    opts[c.key] = v;
    call("Create", createBody("vol1", opts), c.body == kSuccess ? 200 : 500, c.body, c.runs);
  }
}

// --- Values of the defaults file ---------------------------------------------------------------

// A disk group and a mount-point prefix can't hold "=" or a line feed: the
// line's value ends at either.
std::vector<Hostile> defaultsValues() {
  std::vector<Hostile> out;
  for (const auto& h : hostileValues()) {
    if (h.text.find_first_of("=\n") == std::string::npos) out.push_back(h);
  }
  return out;
}

class HostileDefaultsTest : public HostileInputTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  void SetUp() override {
    HostileInputTest::SetUp();
    if (IsSkipped()) return;
    writeDefaults("diskgroup=" + dg + "\nmountpoint=" + prefix + "\n");
    ASSERT_TRUE(startService());
  }

  const std::string dg = GetParam().text;
  const std::string prefix = "/dockerfs/" + GetParam().text;
  const std::string dir = prefix + "/vol1_" + dg;
  const std::string dev = "/dev/qz/dsk/" + dg + "/vol1";
  const std::string vol1 = nameBody("vol1");
};
INSTANTIATE_TEST_SUITE_P(Values, HostileDefaultsTest, ::testing::ValuesIn(defaultsValues()), caseName);

// The disk group and the prefix both hold the value; they reach every
// command line, the list pipeline's backquoted ones among them.
TEST_P(HostileDefaultsTest, LocalVolumeLife) {
  sim.addDiskGroup(dg);
  call("Create", vol1, 200, kSuccess,
       {{"qzprint", "-g", dg, "-v", "vol1"},
        {"qzdg", "list", dg},
        {"qzassist", "-g", dg, "make", "vol1", "200m"},
        {"mkfs.qzfs", dev}});
  EXPECT_TRUE(sim.volume(dg, "vol1"));
  EXPECT_FALSE(sim.volume(kDg, "vol1"));
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  call("Mount", vol1, 200, answer(dir, ""),
       {{"kytmntadm", "display", dir}, {"mount.qzfs", dev, dir, "-o", "rw"}, {"qzassist", "-g", dg, "listtag", "vol1"}});
  EXPECT_TRUE(simtest::isMountPoint(dir));

  listingCall("Path", vol1, 200, {answer(dir, "")}, dg, {"vol1"});
  listingCall("Get", vol1, 200, {answer("", "", "null", volumeObject("vol1", dir))}, dg, {"vol1"});
  listingCall("List", "{}", 200, {answer("", "", "[" + volumeObject("vol1", dir) + "]")}, dg, {"vol1"});
  call("Capabilities", "{}", 200, answer("", "", "null", "null", "local"), {{"qzdg", "list", dg}});

  call("Unmount", vol1, 200, kSuccess, {{"kytmntadm", "display", dir}});
  EXPECT_FALSE(simtest::isMountPoint(dir));
  call("Remove", vol1, 200, kSuccess, {{"qzedit", "-g", dg, "-rf", "rm", "vol1"}, {"kytmntadm", "display", dir}});
  EXPECT_FALSE(sim.volume(dg, "vol1"));
  EXPECT_FALSE(simtest::pathExists(dir));
}

TEST_P(HostileDefaultsTest, SharedDiskGroupAndClusterVolumeLife) {
  sim.addDiskGroup(dg, {.shared = true});
  call("Capabilities", "{}", 200, answer("", "", "null", "null", "global"), {{"qzdg", "list", dg}});
  const Options opts{{"cluster", "yes"}, {"service_group", "sg1"}};
  call("Create", createBody("vol1", opts), 200, kSuccess,
       {{"qzprint", "-g", dg, "-v", "vol1"},
        {"qzdg", "list", dg},
        {"qzassist", "-g", dg, "make", "vol1", "200m"},
        {"mkfs.qzfs", dev},
        {"kytmntadm", "add", dg, "vol1", dir, "sg1", "all=cluster"}});
  call("Mount", vol1, 200, answer(dir, ""),
       {{"kytmntadm", "display", dir}, {"kytmount", dir}, {"qzassist", "-g", dg, "listtag", "vol1"}});
  EXPECT_TRUE(simtest::isMountPoint(dir));
  call("Unmount", vol1, 200, kSuccess, {{"kytmntadm", "display", dir}, {"kytumount", dir}});
  call("Remove", vol1, 200, kSuccess,
       {{"qzedit", "-g", dg, "-rf", "rm", "vol1"}, {"kytmntadm", "display", dir}, {"kytmntadm", "delete", dir}});
  EXPECT_TRUE(sim.state().registrations.empty());
}

// A disk group that is only on the disks is found in the disk listing by
// grep, which reads "(" + disk group + ")" as a pattern: only values that
// hold no character special there are found that way.
std::vector<Hostile> importableValues() {
  std::vector<Hostile> out;
  for (const auto& h : defaultsValues()) {
    if (h.text.find_first_of("*\\[.") == std::string::npos) out.push_back(h);
  }
  return out;
}

class HostileImportTest : public HostileDefaultsTest {};
INSTANTIATE_TEST_SUITE_P(Values, HostileImportTest, ::testing::ValuesIn(importableValues()), caseName);

TEST_P(HostileImportTest, DiskGroupOnTheDisksIsImported) {
  sim.addDiskGroup(dg, {.onDisksOnly = true});
  call("Create", vol1, 200, kSuccess,
       {{"qzprint", "-g", dg, "-v", "vol1"},
        {"qzdg", "list", dg},
        {"qzdisk", "list"},
        {"qzdg", "-s", "import", dg},
        {"qzassist", "-g", dg, "make", "vol1", "200m"},
        {"mkfs.qzfs", dev}});
  EXPECT_TRUE(sim.state().dgs.at(dg).shared);
}

TEST_F(HostileInputTest, DiskGroupWithNulRunsNothing) {
  const std::string dg = nul("dockerdg", ";touch canary1");
  const std::string dir = "/dockerfs/vol1_" + dg;
  sim.addVolume(kDg, "vol1");
  writeDefaults("diskgroup=" + dg + "\n");
  ASSERT_TRUE(startService());
  const std::string vol1 = nameBody("vol1");
  call("Create", vol1, 500,
       failure("Please create a diskgroup called " + dg + " before running this command. You can create it using # "
               "qzdg -s init " + dg + " <disk_1> <disk_2> ... <disk_n>"),
       {});
  call("Mount", vol1, 500, failure("Error creating directory " + dir + " mkdir " + dir + ": invalid argument"), {});
  call("Path", vol1, 500, failure("Volume vol1 doesn't exist"), {});
  call("List", "{}", 500, failure("Error getting list of volumes\nInternal error: "), {});
  call("Capabilities", "{}", 200, answer("", "", "null", "null", "local"), {});
  call("Unmount", vol1, 500, failure("Error occurred while accessing the mountpoint " + dir), {});
  call("Remove", vol1, 500, failure("Error occurred while removing volume vol1\nInternal error: "), {});
  EXPECT_TRUE(sim.volume(kDg, "vol1"));
}

// A prefix cut short at its NUL would name vol1's mount directory.
TEST_F(HostileInputTest, PrefixWithNulNamesNoOtherDirectory) {
  sim.addVolume(kDg, "vol1");
  sim.addVolume(kDg, "vol2");
  ASSERT_TRUE(startService());
  const std::string vol1Dir = "/dockerfs/vol1_dockerdg";
  call("Mount", nameBody("vol1"), 200, answer(vol1Dir, ""),
       {{"kytmntadm", "display", vol1Dir},
        {"mount.qzfs", "/dev/qz/dsk/dockerdg/vol1", vol1Dir, "-o", "rw"},
        {"qzassist", "-g", kDg, "listtag", "vol1"}});

  const std::string prefix = vol1Dir + std::string(1, '\0');
  const std::string dir = prefix + "/vol2_dockerdg";
  writeDefaults("mountpoint=" + prefix + "\n");
  const std::string vol2 = nameBody("vol2");
  call("Mount", vol2, 500, failure("Error creating directory " + dir + " mkdir " + dir + ": invalid argument"), {});
  call("Unmount", vol2, 500, failure("Error occurred while accessing the mountpoint " + dir), {});
  call("Remove", vol2, 200, kSuccess, {{"qzedit", "-g", kDg, "-rf", "rm", "vol2"}});
  EXPECT_FALSE(sim.volume(kDg, "vol2"));
  EXPECT_TRUE(sim.volume(kDg, "vol1"));
  EXPECT_TRUE(simtest::isMountPoint(vol1Dir));
}

}  // namespace
}  // namespace servicetest
