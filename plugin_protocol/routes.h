// The route table: one HTTP request in, one answer out, with no socket.
#pragma once

#include <string>

#include "plugin_protocol/driver.h"

namespace plugin_protocol {

inline constexpr char kProtocolContentType[] = "application/vnd.docker.plugins.v1.1+json";
inline constexpr char kPlainContentType[] = "text/plain; charset=utf-8";

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string target;  // as on the request line: path, maybe "?" and a query
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string location;     // set for 301 only
  std::string body;
};

class Routes {
 public:
  // Registers "/Plugin.Activate" and the eight volume routes for `driver`,
  // which must outlive the table.
  explicit Routes(Driver& driver);

  // Answers one request. Safe to call from many threads at once.
  HttpAnswer answer(const HttpRequest& request) const;

 private:
  Driver& driver_;
};

}  // namespace plugin_protocol
