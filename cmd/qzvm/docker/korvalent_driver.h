// KorvalentDriver: the service's Driver. Each operation hands one protocol
// call to one storage operation and turns its outcome into the answer.
#pragma once

#include <string>

#include "plugin_protocol/driver.h"

namespace korvalent {

class KorvalentDriver : public plugin_protocol::Driver {
 public:
  explicit KorvalentDriver(std::string name) : name(std::move(name)) {}

  plugin_protocol::Response Create(plugin_protocol::Request req) override;
  plugin_protocol::Response Remove(plugin_protocol::Request req) override;
  plugin_protocol::Response Path(plugin_protocol::Request req) override;
  plugin_protocol::Response Mount(plugin_protocol::Request req) override;
  plugin_protocol::Response Unmount(plugin_protocol::Request req) override;
  plugin_protocol::Response Get(plugin_protocol::Request req) override;
  plugin_protocol::Response List(plugin_protocol::Request req) override;
  plugin_protocol::Response Capabilities(plugin_protocol::Request req) override;

  // The plugin's name; it names the socket and nothing else.
  std::string name;
};

// Reads a "maxiops" option value: a decimal integer with an optional sign;
// anything else is 0, and a value beyond the signed 64-bit range is the
// nearest limit.
int64_t readMaxIops(const std::string& value);

}  // namespace korvalent
