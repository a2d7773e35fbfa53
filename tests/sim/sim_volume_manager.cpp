// The simulated volume manager: qzprint, qzassist, qzdg, qzdisk, qzedit,
// qzsnap and qzvolgrp. Their listings follow the layout the service relies
// on (a header line, then one "v" line per volume whose fifth field is its
// length in sectors; "vol NAME" record blocks; "flags:" of a disk group;
// "(DG)" for a disk group that is on the disks only).
#include "tests/sim/sim_text.h"
#include "tests/sim/sim_tools.h"

namespace qzsim {

namespace {

// `text` and blanks up to `width`, then one blank (columns never cut).
std::string cell(const std::string& text, size_t width) {
  // Pads to the width and adds one separating blank; a longer text is kept whole and only the
  // blank follows, e.g. cell("abc", 5) is abc and three blanks.
  return text + std::string(text.size() < width ? width - text.size() : 0, ' ') + " ";
}

// One line of fields in the listing's columns.
std::string row(const std::vector<std::string>& f) {
  // The first eight columns have fixed widths; any later field gets width 0, a single blank. The
  // last field is neither padded nor followed by a blank, and each row ends in a newline.
  static const size_t kWidths[] = {2, 12, 12, 8, 8, 8, 8, 7};
  std::string line;
  for (size_t i = 0; i + 1 < f.size(); ++i) line += cell(f[i], i < 8 ? kWidths[i] : 0);
  return line + (f.empty() ? "" : f.back()) + "\n";
}

const char kHeader[] =
    "TY NAME         ASSOC        KSTATE   LENGTH   PLOFFS   STATE    TUTIL0  PUTIL0\n";

// E.g. disk group dockerdg gives the media name dockerdg01.
std::string diskMedia(const std::string& dg) { return dg + "01"; }

std::string volumeRows(const std::string& dg, const std::string& name, const Volume& v) {
  // A volume without a device node reads as DISABLED and CLEAN; with one, ENABLED and ACTIVE.
  std::string kstate = v.hasDevice ? "ENABLED" : "DISABLED";
  std::string state = v.hasDevice ? "ACTIVE" : "CLEAN";
  std::string len = std::to_string(v.sectors);
  // Three rows per volume: v, pl and sd. The v row's fifth field shows listedLength when set (e.g.
  // +512), the other rows always the length in sectors; the sd name carries the volume id, e.g.
  // dg01-3.
  return row({"v", name, "fsgen", kstate, v.listedLength ? *v.listedLength : len, "-", state, "-",
              "-"}) +
         row({"pl", name + "-01", name, kstate, len, "-", state, "-", "-"}) +
         row({"sd", diskMedia(dg) + "-" + std::to_string(v.id), name + "-01", "ENABLED", len, "0",
              "-", "-", "-"});
}

// One record block; volgrp, snap_source and node_bdev lines appear only when the volume has them,
// and an empty layout prints as concat.
std::string volumeRecord(const std::string& name, const Volume& v) {
  std::string r = "vol " + name + "\n";
  r += "\tuse_type=fsgen\n";
  // A volume without a file system prints two double quotes as its fstype.
  r += std::string("\tfstype=") + (v.hasFs ? "qzfs" : "\"\"") + "\n";
  r += "\tcomment=\"\"\n";
  r += std::string("\tkstate=") + (v.hasDevice ? "ENABLED" : "DISABLED") + "\n";
  r += std::string("\tstate=") + (v.hasDevice ? "ACTIVE" : "CLEAN") + "\n";
  r += "\tlen=" + std::to_string(v.sectors) + "\n";
  r += "\tlayout=" + (v.layout.empty() ? std::string("concat") : v.layout) + "\n";
  if (!v.volgrp.empty()) r += "\tvolgrp=" + v.volgrp + "\n";
  if (!v.snapshotOf.empty()) r += "\tsnap_source=" + v.snapshotOf + "\n";
  r += std::string("\tinstant=") + (v.prepared ? "on" : "off") + "\n";
  if (v.hasDevice) {
    r += "\tnode_bdev=" + std::to_string(v.major) + "/" + std::to_string(v.minor) + "\n";
  }
  r += "\tpl_num=1\n";
  return r;
}

std::string plexRecord(const std::string& name, const Volume& v) {
  return "plex " + name + "-01\n\tvol=" + name + "\n\tlen=" + std::to_string(v.sectors) +
         "\n\tlayout=" + (v.layout.empty() ? std::string("concat") : v.layout) + "\n";
}

std::string dgRecord(const std::string& name, const DiskGroup& dg) {
  return "dg " + name + "\n\tcomment=\"\"\n\tdgid=" + dg.dgid + "\n\tshared=" +
         (dg.shared ? "on" : "off") + "\n";
}

std::string dmRecord(const std::string& dg, const DiskGroup& g) {
  return "dm " + diskMedia(dg) + "\n\tdevice=" + g.device + "\n\tdiskgroup=" + dg + "\n";
}

// Throws the record-not-found wording that qzprint also prints for a missing name.
Volume& existingVolume(DiskGroup& dg, const std::string& dgName, const std::string& name) {
  auto it = dg.vols.find(name);
  if (it == dg.vols.end()) {
    throw ToolError{"Record " + name + " not found in disk group " + dgName};
  }
  return it->second;
}

}  // namespace

// qzprint -g DG [-v] [-m] [NAME...]
void qzprint(Context& ctx) {
  // Options may follow names. Without names, -m prints record blocks (with -v only volume records,
  // else also the dg, dm and plex records), -v the header and the v, pl and sd rows, and neither
  // prints the header, the dg and dm rows and every volume, each followed by an empty line.
  ToolArgs a = parseToolArgs(ctx.args, "vm", true);
  DiskGroup& dg = importedDg(ctx.st, a);
  std::string text;
  if (a.operands.empty()) {
    if (a.has('m')) {
      if (!a.has('v')) text += dgRecord(a.dg, dg) + dmRecord(a.dg, dg);
      for (const auto& [name, v] : dg.vols) {
        text += volumeRecord(name, v);
        if (!a.has('v')) text += plexRecord(name, v);
      }
    } else if (a.has('v')) {
      text += kHeader;
      for (const auto& [name, v] : dg.vols) text += volumeRows(a.dg, name, v);
    } else {
      text += kHeader;
      text += row({"dg", a.dg, a.dg, "-", "-", "-", "-", "-", "-"}) + "\n";
      // The dm row always shows a length of 2097152, whatever the volumes use.
      text += row({"dm", diskMedia(a.dg), dg.device, "-", "2097152", "-", "-", "-", "-"}) + "\n";
      for (const auto& [name, v] : dg.vols) text += volumeRows(a.dg, name, v) + "\n";
    }
    out(text);
    return;
  }
  // With names, each missing one adds an error line and the rest are still printed; the errors go
  // to standard error after the output, and status 1 is set without throwing.
  std::string errors;
  for (const auto& name : a.operands) {
    auto it = dg.vols.find(name);
    if (it == dg.vols.end()) {
      errors += "qzprint: ERROR: Record " + name + " not found in disk group " + a.dg + "\n";
      continue;
    }
    text += a.has('m') ? volumeRecord(name, it->second) : volumeRows(a.dg, name, it->second);
  }
  // The header is added only when at least one row was produced and -m was not given.
  if (!text.empty() && !a.has('m')) text = kHeader + text;
  out(text);
  if (!errors.empty()) {
    err(errors);
    ctx.status = 1;
  }
}

// qzassist -g DG make NAME LENGTH [layout=L] [tag=T] [WORD...]
// qzassist -g DG listtag VOL...
void qzassist(Context& ctx) {
  // No flags and no permuting, so options must come before the operation.
  ToolArgs a = parseToolArgs(ctx.args, "", false);
  if (a.operands.empty()) throw ToolError{"no operation given"};
  const std::string& op = a.operands[0];
  // The disk group is checked only after an operation is known to be given, so a missing operation
  // fails first.
  DiskGroup& dg = importedDg(ctx.st, a);
  if (op == "make") {
    if (a.operands.size() < 3) throw ToolError{"make needs a volume name and a length"};
    const std::string& name = a.operands[1];
    auto sectors = parseLength(a.operands[2]);
    if (!sectors) throw ToolError{"Invalid length " + a.operands[2]};
    std::string layout;
    std::vector<std::string> tags, attrs;
    // Words after the length: layout= sets the layout, tag= adds a tag, any other word is kept as
    // an attribute; with repeated layout= the last wins.
    for (size_t i = 3; i < a.operands.size(); ++i) {
      const std::string& w = a.operands[i];
      if (w.rfind("layout=", 0) == 0) {
        layout = w.substr(7);
        if (layout.empty()) throw ToolError{"Empty layout"};
      } else if (w.rfind("tag=", 0) == 0) {
        if (w.size() == 4) throw ToolError{"Empty tag"};
        tags.push_back(w.substr(4));
      } else {
        attrs.push_back(w);
      }
    }
    // The name is checked before makeVolume makes storage for it; the new volume is loop-backed
    // exactly when its disk group is.
    if (dg.vols.count(name)) {
      throw ToolError{"Record " + name + " already exists in disk group " + a.dg};
    }
    Volume& v = makeVolume(ctx.st, a.dg, name, *sectors, dg.loopBacked, true);
    v.layout = layout;
    v.tags = tags;
    v.attrs = attrs;
    ctx.dirty = true;
    return;
  }
  if (op == "listtag") {
    if (a.operands.size() < 2) throw ToolError{"listtag needs a volume name"};
    // One line per tag; a volume without tags adds none, and a missing volume throws before
    // anything is printed.
    std::string text = "TY   NAME             DISKGROUP        TAG\n"
                       "=========================================================\n";
    for (size_t i = 1; i < a.operands.size(); ++i) {
      const Volume& v = existingVolume(dg, a.dg, a.operands[i]);
      for (const auto& tag : v.tags) text += "v    " + cell(a.operands[i], 16) + cell(a.dg, 16) + tag + "\n";
    }
    out(text);
    return;
  }
  throw ToolError{"Unknown operation " + op};
}

// qzdg list [DG];  qzdg [-s] import DG
void qzdg(Context& ctx) {
  ToolArgs a = parseToolArgs(ctx.args, "s", false);
  if (a.operands.empty()) throw ToolError{"no operation given"};
  const std::string& op = a.operands[0];
  // list alone shows only imported disk groups; list with a name fails for one that is absent or
  // not imported, and prints a fixed detail block whose flags line says whether it is shared.
  if (op == "list" && a.operands.size() == 1) {
    std::string text = "NAME         STATE           ID\n";
    for (const auto& [name, dg] : ctx.st.dgs) {
      if (dg.imported) {
        text += cell(name, 12) + cell(dg.shared ? "enabled,shared,cds" : "enabled,cds", 15) +
                dg.dgid + "\n";
      }
    }
    out(text);
    return;
  }
  if (op == "list") {
    const std::string& name = a.operands[1];
    DiskGroup* dg = ctx.st.findDg(name);
    if (!dg || !dg->imported) throw ToolError{"Disk group " + name + ": No such disk group is imported"};
    std::string text = "Group:     " + name + "\n";
    text += "dgid:      " + dg->dgid + "\n";
    text += "import-id: 1024.9\n";
    text += std::string("flags:     ") + (dg->shared ? "shared cds" : "cds") + "\n";
    text += "version:   280\n";
    text += "alignment: 8192 (bytes)\n";
    if (dg->shared) text += "local-activation: shared-write\n";
    text += "ssb:            on\n";
    text += "detach-policy: global\n";
    text += "dg-fail-policy: dgdisable\n";
    text += "copies:    nconfig=default nlog=default\n";
    text += "config:    seqno=0.1027 permlen=24072 free=24068 templen=2 loglen=3648\n";
    out(text);
    return;
  }
  if (op == "import") {
    if (a.operands.size() != 2) throw ToolError{"import needs one disk group"};
    const std::string& name = a.operands[1];
    DiskGroup* dg = ctx.st.findDg(name);
    if (!dg) {
      throw ToolError{"Disk group " + name +
                      ": import failed: No valid disk found containing disk group"};
    }
    if (dg->imported) {
      throw ToolError{"Disk group " + name + ": import failed: Disk group exists and is imported"};
    }
    dg->imported = true;
    // The -s flag decides sharing afresh at each import: importing without it makes the group
    // unshared.
    dg->shared = a.has('s');
    ctx.dirty = true;
    return;
  }
  throw ToolError{"Unknown operation " + op};
}

// qzdisk list
void qzdisk(Context& ctx) {
  ToolArgs a = parseToolArgs(ctx.args, "", false);
  if (a.operands.size() != 1 || a.operands[0] != "list") throw ToolError{"usage: qzdisk list"};
  std::string text = "DEVICE       TYPE            DISK         GROUP        STATUS\n";
  // One line per disk group, imported or not; a group on the disks only shows a dash for its media
  // and its name in parentheses. A fixed sda line follows.
  for (const auto& [name, dg] : ctx.st.dgs) {
    text += cell(dg.device, 12) + cell("auto:cdsdisk", 15);
    if (dg.imported) {
      text += cell(diskMedia(name), 12) + cell(name, 12) + (dg.shared ? "online shared" : "online");
    } else {
      text += cell("-", 12) + cell("(" + name + ")", 12) + "online";
    }
    text += "\n";
  }
  text += cell("sda", 12) + cell("auto:none", 15) + cell("-", 12) + cell("-", 12) + "online invalid\n";
  out(text);
}

// qzedit -g DG [-r] [-f] rm NAME...
void qzedit(Context& ctx) {
  // -r and -f are accepted but not consulted.
  ToolArgs a = parseToolArgs(ctx.args, "rf", false);
  if (a.operands.empty() || a.operands[0] != "rm" || a.operands.size() < 2) {
    throw ToolError{"usage: qzedit -g DG [-rf] rm NAME..."};
  }
  DiskGroup& dg = importedDg(ctx.st, a);
  for (size_t i = 1; i < a.operands.size(); ++i) {
    // Looked up first so a missing name fails with the record-not-found error; names before it
    // have already been removed from ctx.st by then.
    existingVolume(dg, a.dg, a.operands[i]);
    removeVolume(ctx.st, a.dg, a.operands[i]);
    ctx.dirty = true;
  }
}

// qzsnap -g DG prepare VOL;  qzsnap -g DG make source=S/newvol=N[/cachesize=C]
void qzsnap(Context& ctx) {
  ToolArgs a = parseToolArgs(ctx.args, "", false);
  if (a.operands.empty()) throw ToolError{"no operation given"};
  DiskGroup& dg = importedDg(ctx.st, a);
  const std::string& op = a.operands[0];
  if (op == "prepare") {
    if (a.operands.size() != 2) throw ToolError{"prepare needs one volume"};
    existingVolume(dg, a.dg, a.operands[1]).prepared = true;
    ctx.dirty = true;
    return;
  }
  if (op != "make") throw ToolError{"Unknown operation " + op};
  if (a.operands.size() != 2) throw ToolError{"make needs one snapshot description"};
  std::string source, newvol, cachesize;
  bool hasCachesize = false;
  // The description is split at '/' into key=value items, e.g. source=v1/newvol=s1/cachesize=30;
  // an item without '=' is a key with an empty value.
  for (const auto& item : split(a.operands[1], '/')) {
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "source") {
      source = value;
    } else if (key == "newvol") {
      newvol = value;
    } else if (key == "cachesize") {
      cachesize = value;
      hasCachesize = true;
    } else {
      throw ToolError{"Unknown attribute " + item};
    }
  }
  if (source.empty() || newvol.empty()) throw ToolError{"make needs source= and newvol="};
  // A cachesize is either 0 or a length word, and is kept as the text given.
  if (hasCachesize && cachesize != "0" && !parseLength(cachesize)) {
    throw ToolError{"Invalid cachesize " + cachesize};
  }
  // A copy, not a reference, so its fields stay readable while makeVolume adds the new volume to
  // dg.vols.
  const Volume src = existingVolume(dg, a.dg, source);
  if (!src.hasDevice) throw ToolError{"Volume " + source + " is not started"};
  if (!src.prepared) {
    throw ToolError{"Volume " + source +
                    " is not prepared for instant snapshots; use qzsnap prepare"};
  }
  checkName("volume", newvol);
  if (dg.vols.count(newvol)) {
    throw ToolError{"Record " + newvol + " already exists in disk group " + a.dg};
  }
  // The snapshot gets the source's length and backing kind, and its storage is copied from the
  // source's store file.
  Volume& v = makeVolume(ctx.st, a.dg, newvol, src.sectors, src.loopBacked, true,
                         volumeStorePath(ctx.st, src));
  v.layout = src.layout;
  v.hasFs = src.hasFs;
  v.prepared = true;
  v.snapshotOf = source;
  v.cachesize = cachesize;
  ctx.dirty = true;
}

// qzvolgrp -g DG make GRP VOL...;  qzvolgrp -g DG set GRP maxiops=N
void qzvolgrp(Context& ctx) {
  ToolArgs a = parseToolArgs(ctx.args, "", false);
  // Both operations need at least one word after the group name.
  if (a.operands.size() < 3) throw ToolError{"usage: qzvolgrp -g DG make|set GRP ..."};
  DiskGroup& dg = importedDg(ctx.st, a);
  const std::string& op = a.operands[0];
  const std::string& grp = a.operands[1];
  if (op == "make") {
    checkName("volume group", grp);
    if (dg.volgrps.count(grp)) throw ToolError{"Volume group " + grp + " already exists"};
    VolGroup g;
    // Every named volume is checked before any is assigned, so a failure leaves no volume in the
    // new group.
    for (size_t i = 2; i < a.operands.size(); ++i) {
      Volume& v = existingVolume(dg, a.dg, a.operands[i]);
      if (!v.volgrp.empty()) {
        throw ToolError{"Volume " + a.operands[i] + " is already in volume group " + v.volgrp};
      }
      g.vols.push_back(a.operands[i]);
    }
    for (const auto& name : g.vols) dg.vols.at(name).volgrp = grp;
    dg.volgrps[grp] = g;
    ctx.dirty = true;
    return;
  }
  if (op == "set") {
    auto it = dg.volgrps.find(grp);
    if (it == dg.volgrps.end()) throw ToolError{"Volume group " + grp + " not found"};
    for (size_t i = 2; i < a.operands.size(); ++i) {
      const std::string& w = a.operands[i];
      if (w.rfind("maxiops=", 0) != 0) throw ToolError{"Unknown attribute " + w};
      auto n = parseCount(w.substr(8));
      if (!n) throw ToolError{"Invalid value for maxiops: " + w.substr(8)};
      // Each word must be maxiops= with a plain count (no sign or unit); with several, the last
      // one wins.
      it->second.maxiops = *n;
    }
    ctx.dirty = true;
    return;
  }
  throw ToolError{"Unknown operation " + op};
}

}  // namespace qzsim
