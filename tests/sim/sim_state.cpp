// The state of the simulated storage stack and its file.
#include "tests/sim/sim_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/sim/sim_text.h"

namespace qzsim {

using nlohmann::json;

namespace {

// Texts enter the file escaped, so that any bytes survive JSON.
json E(const std::string& s) { return escape(s); }

// Reverses E; a bad escape throws std::runtime_error, which State::fromJson catches and turns into
// nullopt, as it does for a JSON value that is not a string.
std::string U(const json& j) {
  auto raw = unescape(j.get<std::string>());
  if (!raw) throw std::runtime_error("bad escape in state");
  return *raw;
}

json E(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(escape(s));
  return a;
}

std::vector<std::string> Uv(const json& j) {
  std::vector<std::string> v;
  for (const auto& e : j) v.push_back(U(e));
  return v;
}

// listedLength is written only when set, and volumeFrom reads its absence back as nullopt.
json volumeJson(const Volume& v) {
  json j{{"id", v.id},           {"sectors", v.sectors},       {"layout", E(v.layout)},
         {"tags", E(v.tags)},    {"attrs", E(v.attrs)},        {"volgrp", E(v.volgrp)},
         {"prepared", v.prepared}, {"hasDevice", v.hasDevice}, {"loopBacked", v.loopBacked},
         {"hasFs", v.hasFs},     {"loop", v.loop},             {"major", v.major},
         {"minor", v.minor},     {"backingDev", v.backingDev}, {"backingIno", v.backingIno},
         {"snapshotOf", E(v.snapshotOf)}, {"cachesize", E(v.cachesize)}};
  if (v.listedLength) j["listedLength"] = E(*v.listedLength);
  return j;
}

// Every other key must be present: json::at throws on a missing key and a number or bool
// conversion throws on a wrong type, so fromJson rejects the whole state.
Volume volumeFrom(const json& j) {
  Volume v;
  v.id = j.at("id");
  v.sectors = j.at("sectors");
  v.layout = U(j.at("layout"));
  v.tags = Uv(j.at("tags"));
  v.attrs = Uv(j.at("attrs"));
  v.volgrp = U(j.at("volgrp"));
  v.prepared = j.at("prepared");
  v.hasDevice = j.at("hasDevice");
  v.loopBacked = j.at("loopBacked");
  v.hasFs = j.at("hasFs");
  v.loop = j.at("loop");
  v.major = j.at("major");
  v.minor = j.at("minor");
  v.backingDev = j.at("backingDev");
  v.backingIno = j.at("backingIno");
  v.snapshotOf = U(j.at("snapshotOf"));
  v.cachesize = U(j.at("cachesize"));
  if (j.contains("listedLength")) v.listedLength = U(j.at("listedLength"));
  return v;
}

// Output entries keep their order as fd and text objects; "exit" appears only when exitStatus is
// set, and the matched counter is saved so that every-th counting continues across runs.
json faultJson(const Fault& f) {
  json out = json::array();
  for (const auto& [stream, text] : f.output) out.push_back({{"fd", stream}, {"text", E(text)}});
  json j{{"tool", E(f.tool)}, {"match", E(f.match)}, {"output", out}, {"signal", f.signal},
         {"core", f.core},    {"hang", f.hang},      {"once", f.once},
         {"delayMs", f.delayMs}, {"every", f.every}, {"matched", f.matched}};
  if (f.exitStatus) j["exit"] = *f.exitStatus;
  return j;
}

Fault faultFrom(const json& j) {
  Fault f;
  f.tool = U(j.at("tool"));
  f.match = Uv(j.at("match"));
  for (const auto& o : j.at("output")) f.output.emplace_back(o.at("fd"), U(o.at("text")));
  f.signal = j.at("signal");
  f.core = j.at("core");
  f.hang = j.at("hang");
  f.once = j.at("once");
  f.delayMs = j.at("delayMs");
  f.every = j.at("every");
  f.matched = j.at("matched");
  if (j.contains("exit")) f.exitStatus = j.at("exit").get<int>();
  return f;
}

}  // namespace

// Map keys (disk group, volume, volume group and directory names) are escaped as well as values,
// so any bytes can serve as a key. Optional fields are written only when set. The text is indented
// by one space and ends in a newline.
std::string State::toJson() const {
  json dgsJson = json::object();
  for (const auto& [name, dg] : dgs) {
    json vols = json::object();
    for (const auto& [vname, v] : dg.vols) vols[escape(vname)] = volumeJson(v);
    json grps = json::object();
    for (const auto& [gname, g] : dg.volgrps) {
      json gj{{"vols", E(g.vols)}};
      if (g.maxiops) gj["maxiops"] = *g.maxiops;
      grps[escape(gname)] = gj;
    }
    dgsJson[escape(name)] = {{"imported", dg.imported}, {"shared", dg.shared},
                             {"loopBacked", dg.loopBacked}, {"device", E(dg.device)},
                             {"dgid", E(dg.dgid)}, {"vols", vols}, {"volgrps", grps}};
  }
  json regs = json::object();
  for (const auto& [dir, r] : registrations) {
    regs[escape(dir)] = {{"dg", E(r.dg)}, {"vol", E(r.vol)}, {"serviceGroup", E(r.serviceGroup)},
                         {"nodes", E(r.nodes)}};
  }
  json faultsJson = json::array();
  for (const auto& f : faults) faultsJson.push_back(faultJson(f));
  json pending = json::array();
  for (const auto& p : pendingLoops) {
    pending.push_back({{"loop", p.loop}, {"backingDev", p.backingDev}, {"backingIno", p.backingIno}});
  }
  json j{{"token", E(token)},       {"nextId", nextId},     {"nextDisk", nextDisk},
         {"dgs", dgsJson},          {"registrations", regs}, {"cacheArea", cacheArea},
         {"ioCaching", E(ioCaching)}, {"faults", faultsJson}, {"pendingLoops", pending}};
  if (cacheListLines) j["cacheListLines"] = *cacheListLines;
  return j.dump(1) + "\n";
}

// A missing required key, a JSON parse error or a bad escape throws, and the catch turns it into
// nullopt, so a partly read state is never returned.
std::optional<State> State::fromJson(const std::string& text) {
  try {
    json j = json::parse(text);
    State st;
    st.token = U(j.at("token"));
    st.nextId = j.at("nextId");
    st.nextDisk = j.at("nextDisk");
    for (const auto& [name, dj] : j.at("dgs").items()) {
      DiskGroup dg;
      dg.imported = dj.at("imported");
      dg.shared = dj.at("shared");
      dg.loopBacked = dj.at("loopBacked");
      dg.device = U(dj.at("device"));
      dg.dgid = U(dj.at("dgid"));
      for (const auto& [vname, vj] : dj.at("vols").items()) dg.vols[U(vname)] = volumeFrom(vj);
      for (const auto& [gname, gj] : dj.at("volgrps").items()) {
        VolGroup g;
        g.vols = Uv(gj.at("vols"));
        if (gj.contains("maxiops")) g.maxiops = gj.at("maxiops").get<int64_t>();
        dg.volgrps[U(gname)] = g;
      }
      st.dgs[U(name)] = std::move(dg);
    }
    for (const auto& [dir, rj] : j.at("registrations").items()) {
      st.registrations[U(dir)] = {U(rj.at("dg")), U(rj.at("vol")), U(rj.at("serviceGroup")),
                                  Uv(rj.at("nodes"))};
    }
    st.cacheArea = j.at("cacheArea");
    if (j.contains("cacheListLines")) st.cacheListLines = j.at("cacheListLines").get<int>();
    st.ioCaching = Uv(j.at("ioCaching"));
    for (const auto& f : j.at("faults")) st.faults.push_back(faultFrom(f));
    for (const auto& p : j.at("pendingLoops")) {
      st.pendingLoops.push_back({p.at("loop"), p.at("backingDev"), p.at("backingIno")});
    }
    return st;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const DiskGroup* State::findDg(const std::string& name) const {
  auto it = dgs.find(name);
  return it == dgs.end() ? nullptr : &it->second;
}

DiskGroup* State::findDg(const std::string& name) {
  // Reuses the const lookup and casts away the const that std::as_const added.
  return const_cast<DiskGroup*>(std::as_const(*this).findDg(name));
}

const Volume* State::findVol(const std::string& dg, const std::string& name) const {
  const DiskGroup* g = findDg(dg);
  if (!g) return nullptr;
  auto it = g->vols.find(name);
  return it == g->vols.end() ? nullptr : &it->second;
}

Volume* State::findVol(const std::string& dg, const std::string& name) {
  return const_cast<Volume*>(std::as_const(*this).findVol(dg, name));
}

// Example: token "abc" and id 7 give kStoreDir + "/abc-7.img" for a loop-backed volume and
// kStoreDir + "/abc-7.fs" otherwise; the token keeps the files of different harness runs apart.
std::string volumeStorePath(const State& st, const Volume& vol) {
  return std::string(kStoreDir) + "/" + st.token + "-" + std::to_string(vol.id) +
         (vol.loopBacked ? ".img" : ".fs");
}

std::string volumeDevicePath(const std::string& dg, const std::string& name) {
  return std::string(kDeviceDir) + "/" + dg + "/" + name;
}

StateLock::StateLock() {
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs that the tool executes.
  fd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw ToolError{std::string("cannot open ") + kLockFile + ": " + strerror(errno)};
  }
  // flock blocks until every other holder has released the lock; an interrupted wait is retried
  // and any other error ends the tool.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw ToolError{std::string("cannot lock state: ") + strerror(errno)};
  }
}

StateLock::~StateLock() { unlock(); }

// Closing the descriptor releases the flock. fd_ becomes -1, so an early unlock followed by the
// destructor closes only once.
void StateLock::unlock() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

State loadState() {
  std::ifstream in(kStateFile);
  // A state file that can't be opened counts as no state yet: an empty State with nextId 1 and no
  // disk groups. A file that opens but fails to parse throws instead.
  if (!in) return State{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto st = State::fromJson(ss.str());
  if (!st) throw ToolError{std::string("corrupt state file ") + kStateFile};
  return *st;
}

void saveState(const State& st) {
  // The text goes to a temporary file that is then renamed over kStateFile, so a reader sees
  // either the old or the new file whole, never a partial one.
  std::string tmp = std::string(kStateFile) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw ToolError{"cannot write state: " + std::string(strerror(errno))};
  std::string text = st.toJson();
  const char* p = text.data();
  size_t left = text.size();
  // write may take fewer bytes than asked; the loop resumes at the rest, retries EINTR and treats
  // a zero-byte write as a failure.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw ToolError{"cannot write state: " + std::string(strerror(errno))};
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  if (rename(tmp.c_str(), kStateFile) != 0) {
    throw ToolError{"cannot write state: " + std::string(strerror(errno))};
  }
}

}  // namespace qzsim
