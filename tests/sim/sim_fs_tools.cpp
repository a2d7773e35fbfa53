// The simulated file system, cluster file system and I/O cache tools:
// mkfs.qzfs and mount.qzfs (run by the system's mkfs and mount for type
// qzfs), kytmntadm, kytmount, kytumount and jwcache.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tests/sim/sim_system.h"
#include "tests/sim/sim_text.h"
#include "tests/sim/sim_tools.h"

namespace qzsim {

namespace {

// Names a volume by its disk group and volume name.
struct VolumeRef {
  std::string dg, name;
};

// The volume behind a device path: "/dev/qz/dsk/DG/VOL", or any node with
// the same device number.
std::optional<VolumeRef> volumeOfDevice(const State& st, const std::string& path) {
  // A path under kDeviceDir splits at the first slash after the prefix:
  // "/dev/qz/dsk/dockerdg/vol1" gives dg "dockerdg" and name "vol1". A pair that State::findVol
  // does not know falls through to the device-number search below.
  std::string prefix = std::string(kDeviceDir) + "/";
  if (path.rfind(prefix, 0) == 0) {
    std::string rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      VolumeRef ref{rest.substr(0, slash), rest.substr(slash + 1)};
      if (st.findVol(ref.dg, ref.name)) return ref;
    }
  }
  // Otherwise a block device matches the first volume, in disk group then volume name order, that
  // has a device node with the same major and minor.
  struct stat sb;
  if (stat(path.c_str(), &sb) == 0 && S_ISBLK(sb.st_mode)) {
    for (const auto& [dgName, dg] : st.dgs) {
      for (const auto& [name, v] : dg.vols) {
        if (v.hasDevice && makedev(v.major, v.minor) == sb.st_rdev) return VolumeRef{dgName, name};
      }
    }
  }
  return std::nullopt;
}

// Mount flags and file-system data of "-o" options.
void parseMountOptions(const std::string& opts, unsigned long& flags, std::string& data) {
  // Example: "ro,noatime,size=1g,defaults" adds MS_RDONLY|MS_NOATIME to flags and appends
  // "size=1g" to data. flags and data are only added to, so several -o options accumulate and "rw"
  // does not undo an earlier "ro".
  static const std::pair<const char*, unsigned long> kSet[] = {
      {"ro", MS_RDONLY},     {"nosuid", MS_NOSUID},     {"nodev", MS_NODEV},
      {"noexec", MS_NOEXEC}, {"sync", MS_SYNCHRONOUS},  {"noatime", MS_NOATIME},
      {"nodiratime", MS_NODIRATIME}, {"relatime", MS_RELATIME}};
  static const char* kIgnored[] = {"rw", "suid", "dev", "exec", "async", "atime", "defaults"};
  for (const auto& o : split(opts, ',')) {
    if (o.empty()) continue;
    bool known = false;
    for (const auto& [name, bit] : kSet) {
      if (o == name) {
        flags |= bit;
        known = true;
      }
    }
    for (const char* name : kIgnored) known = known || o == name;
    // Unrecognised options are joined with commas in the order given.
    if (!known) data += (data.empty() ? "" : ",") + o;
  }
}

// Finds a registration by its exact directory string; an unknown one throws with status 1.
const Registration& registration(const State& st, const std::string& dir) {
  auto it = st.registrations.find(dir);
  if (it == st.registrations.end()) {
    throw ToolError{"Mount point " + dir + " not found in the cluster configuration"};
  }
  return it->second;
}

}  // namespace

// mkfs.qzfs [OPTION...] DEVICE: the last argument is the device; everything
// before it is taken as file-system options and only journaled.
void mkfsQzfs(Context& ctx) {
  if (ctx.args.empty()) throw ToolError{"usage: mkfs.qzfs [-o options] special"};
  const std::string& dev = ctx.args.back();
  // DEVICE may be the kDeviceDir path or any block node with the volume's device number.
  auto ref = volumeOfDevice(ctx.st, dev);
  if (!ref) throw ToolError{"cannot open " + dev + ": No such file or directory"};
  makeFileSystem(ctx.st, ref->dg, ref->name);
  ctx.dirty = true;
}

// mount.qzfs DEVICE DIR [-sfnvrw] [-o OPTIONS] [-t TYPE] [-N NS], as mount(8)
// runs it. Failures exit with mount's status 32.
void mountQzfs(Context& ctx) {
  std::vector<std::string> pos;
  unsigned long flags = 0;
  std::string data;
  bool fake = false;
  const auto& args = ctx.args;
  // -o, -t and -N each consume the next argument, but only the -o value is used. Grouped flags
  // such as "-fr" are read letter by letter: f makes the run fake, r adds MS_RDONLY, and other
  // letters are ignored. A lone "-" counts as a positional.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "-t" || a == "-N") {
      if (++i == args.size()) throw ToolError{"option " + a + " needs a value", 1};
      if (a == "-o") parseMountOptions(args[i], flags, data);
    } else if (a.size() > 1 && a[0] == '-') {
      for (char f : a.substr(1)) {
        if (f == 'f') fake = true;
        if (f == 'r') flags |= MS_RDONLY;
      }
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) throw ToolError{"usage: mount.qzfs special dir [-o options]", 1};
  auto ref = volumeOfDevice(ctx.st, pos[0]);
  if (!ref) throw ToolError{"special device " + pos[0] + " does not exist", 32};
  // A fake run still checks the device, failing with 32 when it is unknown, but mounts nothing.
  if (fake) return;
  mountVolumeAt(ctx.st, ref->dg, ref->name, pos[1], flags, data);
}

// kytmntadm add DG VOL DIR [SERVICE_GROUP] NODES...;  display DIR;  delete DIR
void kytmntadm(Context& ctx) {
  const auto& a = ctx.args;
  if (a.empty()) throw ToolError{"usage: kytmntadm add|display|delete ..."};
  // add needs DG, VOL, DIR and at least one more word; the disk group must be imported and hold
  // VOL, and DIR must be absolute and not yet registered.
  if (a[0] == "add") {
    if (a.size() < 5) throw ToolError{"usage: kytmntadm add DG VOL DIR [SERVICE_GROUP] NODES"};
    const std::string &dg = a[1], &vol = a[2], &dir = a[3];
    DiskGroup* g = ctx.st.findDg(dg);
    if (!g || !g->imported) throw ToolError{"Disk group " + dg + " not found"};
    if (!g->vols.count(vol)) throw ToolError{"Volume " + vol + " not found in disk group " + dg};
    if (dir.empty() || dir[0] != '/') throw ToolError{"Mount point must be an absolute path"};
    if (ctx.st.registrations.count(dir)) throw ToolError{"Mount point " + dir + " already exists"};
    Registration r{dg, vol, "", {}};
    // Words containing '=' are nodes; a word without one is the service group only as the first
    // word after DIR. "sg all=cluster" sets both, while "all=cluster sg" throws.
    for (size_t i = 4; i < a.size(); ++i) {
      if (a[i].find('=') != std::string::npos) {
        r.nodes.push_back(a[i]);
      } else if (r.serviceGroup.empty() && r.nodes.empty()) {
        r.serviceGroup = a[i];
      } else {
        throw ToolError{"Unexpected argument " + a[i]};
      }
    }
    if (r.nodes.empty()) throw ToolError{"No nodes given (e.g. all=cluster)"};
    ctx.st.registrations[dir] = r;
    ctx.dirty = true;
    return;
  }
  if (a[0] == "display" && a.size() == 2) {
    const Registration& r = registration(ctx.st, a[1]);
    std::string nodes;
    for (const auto& n : r.nodes) nodes += (nodes.empty() ? "" : " ") + n;
    out("  MOUNT POINT     : " + a[1] + "\n  DISK GROUP      : " + r.dg +
        "\n  VOLUME          : " + r.vol + "\n  SERVICE GROUP   : " +
        (r.serviceGroup.empty() ? std::string("-") : r.serviceGroup) +
        "\n  NODES           : " + nodes + "\n");
    return;
  }
  if (a[0] == "delete" && a.size() == 2) {
    // Called only so that an unregistered directory throws before the erase.
    registration(ctx.st, a[1]);
    ctx.st.registrations.erase(a[1]);
    ctx.dirty = true;
    return;
  }
  throw ToolError{"usage: kytmntadm add|display|delete ..."};
}

// kytmount DIR: mounts the volume registered for DIR on it.
void kytmount(Context& ctx) {
  if (ctx.args.size() != 1) throw ToolError{"usage: kytmount DIR"};
  const std::string& dir = ctx.args[0];
  const Registration& r = registration(ctx.st, dir);
  // The registration is checked first, so an unknown directory is reported even when something is
  // mounted there.
  if (isMountPoint(dir)) throw ToolError{dir + " is already mounted"};
  try {
    mountVolumeAt(ctx.st, r.dg, r.vol, dir, 0, "");
  } catch (ToolError& e) {
    e.status = 1;
    throw;
  }
}

// kytumount DIR
void kytumount(Context& ctx) {
  if (ctx.args.size() != 1) throw ToolError{"usage: kytumount DIR"};
  const std::string& dir = ctx.args[0];
  registration(ctx.st, dir);
  if (!isMountPoint(dir)) throw ToolError{dir + " is not mounted"};
  // UMOUNT_NOFOLLOW refuses a DIR whose last component is a symbolic link.
  if (umount2(dir.c_str(), UMOUNT_NOFOLLOW) != 0) {
    throw ToolError{dir + ": " + std::string(strerror(errno))};
  }
}

// jwcache list;  jwcache enable DIR
void jwcache(Context& ctx) {
  const auto& a = ctx.args;
  if (a.size() == 1 && a[0] == "list") {
    int lines = ctx.st.cacheListLines ? *ctx.st.cacheListLines : (ctx.st.cacheArea ? 2 : 0);
    std::string text;
    for (int i = 0; i < lines; ++i) {
      text += i == 0 ? "NAME                TYPE    SIZE      ASSOC-TYPE  STATE    FSTYPE  DEVICE\n"
                     : "jwcache" + std::to_string(i) +
                           "            CACHE   1.00g     NOAUTO      ONLINE   qzfs    -\n";
    }
    out(text);
    return;
  }
  if (a.size() == 2 && a[0] == "enable") {
    if (!ctx.st.cacheArea) throw ToolError{"No cache area found"};
    if (!isMountPoint(a[1])) throw ToolError{a[1] + " is not a mount point"};
    auto& dirs = ctx.st.ioCaching;
    // A directory is stored once however often it is enabled.
    if (std::find(dirs.begin(), dirs.end(), a[1]) == dirs.end()) dirs.push_back(a[1]);
    ctx.dirty = true;
    return;
  }
  throw ToolError{"usage: jwcache list | jwcache enable DIR"};
}

}  // namespace qzsim
