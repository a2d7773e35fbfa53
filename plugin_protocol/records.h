// The records of the Docker volume plugin protocol and their JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_protocol {

struct Volume {
  std::string Name;
  std::string Mountpoint;
};

struct Capability {
  std::string Scope;
};

// The decoded body of one volume call.
struct Request {
  std::string Name;
  std::optional<std::map<std::string, std::string>> Options;  // JSON key "Opts"
  std::string MountID;
};

// The answer to one volume call. An absent or empty Volumes list, and an
// absent Volume, are written as null.
struct Response {
  std::string Mountpoint;
  std::string Err;
  std::optional<std::vector<plugin_protocol::Volume>> Volumes;
  std::optional<plugin_protocol::Volume> Volume;
  Capability Capabilities;
};

// Reads the first JSON value of `body` into `out`. On a decode failure it
// returns false, sets `message`, and leaves `out` as it was.
bool readRequest(std::string_view body, Request* out, std::string* message);

// The answer body: compact JSON of all five keys in order, and a line feed.
std::string writeResponse(const Response& response);

}  // namespace plugin_protocol
