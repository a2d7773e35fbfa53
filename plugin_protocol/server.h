// The serving part of the protocol server: the plugin socket (prepared, or
// passed by the service manager), the accept loop, and HTTP/1.1 on each
// connection, handed to the route table.
#pragma once

#include <string>

#include "base/error.h"
#include "plugin_protocol/routes.h"

namespace plugin_protocol {

// Where the server looks for what it needs; the service uses the defaults,
// tests point them elsewhere.
struct ServeOptions {
  std::string socketDir = "/run/docker/plugins";
  std::string groupFile = "/etc/group";
  std::string systemdDir = "/run/systemd/system";
};

// Serves on socketDir + "/" + pluginName + ".sock" with the socket group
// `group` until accepting fails for good, or until the socket can't be
// prepared. Returns that failure.
base::Error serve(const Routes& routes, const std::string& group, const std::string& pluginName,
                  const ServeOptions& options = ServeOptions());

}  // namespace plugin_protocol
