// Driver: the eight volume operations that the protocol server calls. The
// server calls one value from many connections at once.
#pragma once

#include "plugin_protocol/records.h"

namespace plugin_protocol {

class Driver {
 public:
  virtual ~Driver() = default;
  // Each operation reports every failure in Response::Err and never throws.
  virtual Response Create(Request req) = 0;
  virtual Response Remove(Request req) = 0;
  virtual Response Path(Request req) = 0;
  virtual Response Mount(Request req) = 0;
  virtual Response Unmount(Request req) = 0;
  virtual Response Get(Request req) = 0;
  virtual Response List(Request req) = 0;
  virtual Response Capabilities(Request req) = 0;
};

}  // namespace plugin_protocol
