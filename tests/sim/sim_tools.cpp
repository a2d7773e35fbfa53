// The table of simulated tools and the paths the harness installs them at.
#include "tests/sim/sim_tools.h"

namespace qzsim {

const std::vector<ToolEntry>& toolTable() {
  // A function-local static, built once on the first call; the paths are where the harness
  // installs each tool.
  static const std::vector<ToolEntry> kTools = {
      {"/usr/sbin/qzassist", qzassist},      {"/usr/sbin/qzprint", qzprint},
      {"/usr/sbin/qzdg", qzdg},              {"/usr/sbin/qzdisk", qzdisk},
      {"/usr/sbin/qzedit", qzedit},          {"/usr/sbin/qzsnap", qzsnap},
      {"/etc/qz/bin/qzvolgrp", qzvolgrp},    {"/usr/sbin/jwcache", jwcache},
      {"/opt/MOLQ/bin/kytmntadm", kytmntadm}, {"/opt/MOLQ/bin/kytmount", kytmount},
      {"/opt/MOLQ/bin/kytumount", kytumount}, {"/usr/sbin/mkfs.qzfs", mkfsQzfs},
      {"/usr/sbin/mount.qzfs", mountQzfs},
  };
  return kTools;
}

const ToolEntry* findTool(std::string_view name) {
  for (const auto& t : toolTable()) {
    std::string_view path = t.path;
    // Compares the part after the last slash, which rfind locates; the first entry whose base name
    // matches is returned.
    if (path.substr(path.rfind('/') + 1) == name) return &t;
  }
  return nullptr;
}

}  // namespace qzsim
