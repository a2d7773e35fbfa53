// Unit tests of the state file: every field survives, texts of any bytes too.
#include "tests/sim/sim_state.h"

#include <gtest/gtest.h>

namespace qzsim {
namespace {

// Sets every field to a value other than its default, with keys and texts holding a NUL, a 0xff
// byte, a newline and blanks, so a field that toJson or fromJson drops or mangles changes the
// reprinted text.
TEST(StateJson, RoundTripsEveryField) {
  State st;
  st.token = "qzsimabc";
  st.nextId = 7;
  st.nextDisk = 2;
  DiskGroup dg;
  dg.imported = false;
  dg.shared = true;
  dg.loopBacked = true;
  dg.device = "sdc";
  dg.dgid = "1.2.x";
  Volume v;
  v.id = 3;
  v.sectors = 409600;
  v.listedLength = "+512";
  v.layout = "mirror";
  v.tags = {"iocache=on"};
  v.attrs = {"x=1", "two words"};
  v.volgrp = "v\n1_grp";
  v.prepared = true;
  v.hasDevice = false;
  v.loopBacked = true;
  v.hasFs = true;
  v.loop = 5;
  v.major = 7;
  v.minor = 5;
  v.backingDev = 51;
  v.backingIno = 99;
  v.snapshotOf = "src";
  v.cachesize = "30";
  // The length 6 keeps the embedded NUL and the z after it; the literal alone would end the string
  // at the NUL.
  dg.vols[std::string("vol\xff\0z", 6)] = v;
  dg.volgrps["g"] = {{"a", "b"}, 500};
  dg.volgrps["h"] = {{}, std::nullopt};
  st.dgs["dg one"] = dg;
  st.registrations["/dockerfs/a b"] = {"dg one", "vol", "sg", {"all=cluster"}};
  st.cacheArea = true;
  st.cacheListLines = 5;
  st.ioCaching = {"/dockerfs/x"};
  Fault f;
  f.tool = "qzdg";
  f.match = {"-s", "import"};
  f.output = {{2, "err\n"}, {1, "\x01out"}};
  f.exitStatus = 0;
  f.signal = 11;
  f.core = true;
  f.hang = true;
  f.once = true;
  f.delayMs = 250;
  f.every = 3;
  f.matched = 7;
  // The default Fault checks what an unset fault reads back as: no exit status, every of 1 and no
  // delay.
  st.faults = {f, Fault{}};
  st.pendingLoops = {{4, 51, 12}};

  auto back = State::fromJson(st.toJson());
  ASSERT_TRUE(back);
  // Reprinting the parsed state must give the same text; the checks after it read single fields
  // through the parsed structures.
  EXPECT_EQ(back->toJson(), st.toJson());
  const Volume* bv = back->findVol("dg one", std::string("vol\xff\0z", 6));
  ASSERT_NE(bv, nullptr);
  EXPECT_EQ(bv->listedLength, "+512");
  EXPECT_EQ(bv->volgrp, "v\n1_grp");
  EXPECT_EQ(back->dgs.at("dg one").volgrps.at("g").maxiops, 500);
  EXPECT_FALSE(back->dgs.at("dg one").volgrps.at("h").maxiops);
  EXPECT_EQ(back->faults.at(0).output, f.output);
  EXPECT_EQ(back->faults.at(0).exitStatus, 0);
  EXPECT_FALSE(back->faults.at(1).exitStatus);
  EXPECT_EQ(back->faults.at(0).delayMs, 250);
  EXPECT_EQ(back->faults.at(0).every, 3);
  EXPECT_EQ(back->faults.at(0).matched, 7);
  EXPECT_EQ(back->faults.at(1).every, 1);
  EXPECT_EQ(back->faults.at(1).delayMs, 0);
  EXPECT_EQ(back->cacheListLines, 5);
}

TEST(StateJson, RejectsWhatIsNoState) {
  EXPECT_FALSE(State::fromJson(""));
  EXPECT_FALSE(State::fromJson("{}"));
  EXPECT_FALSE(State::fromJson("[1,2]"));
  std::string text = State{}.toJson();
  // The 11 characters of the empty token become a JSON string that decodes to a backslash and q,
  // an escape unescape() rejects, so the whole state must be refused.
  text.replace(text.find("\"token\": \"\""), 11, "\"token\": \"\\\\q\"");
  EXPECT_FALSE(State::fromJson(text));
}

TEST(StatePaths, StoreAndDevice) {
  State st;
  st.token = "tok";
  Volume v;
  v.id = 12;
  // Store files are named token-id, and the suffix follows loopBacked: .fs without it, .img with
  // it.
  EXPECT_EQ(volumeStorePath(st, v), "/var/lib/qzsim/store/tok-12.fs");
  v.loopBacked = true;
  EXPECT_EQ(volumeStorePath(st, v), "/var/lib/qzsim/store/tok-12.img");
  EXPECT_EQ(volumeDevicePath("dockerdg", "vol1"), "/dev/qz/dsk/dockerdg/vol1");
}

}  // namespace
}  // namespace qzsim
