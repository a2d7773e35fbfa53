// The route table of the plugin protocol: from one HTTP request to its answer,
// calling the Driver for the volume routes.
#include "plugin_protocol/routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugin_protocol {
namespace {

constexpr char kActivationBody[] = "{\"Implements\": [\"VolumeDriver\"]}\n";
constexpr char kNotFoundBody[] = "404 page not found\n";
constexpr char kActivatePath[] = "/Plugin.Activate";

struct VolumeRoute {
  std::string_view path;
  Response (Driver::*operation)(Request);
};

// In the order they are registered, after "/Plugin.Activate".
constexpr VolumeRoute kVolumeRoutes[] = {
    {"/VolumeDriver.Create", &Driver::Create},
    {"/VolumeDriver.Get", &Driver::Get},
    {"/VolumeDriver.List", &Driver::List},
    {"/VolumeDriver.Remove", &Driver::Remove},
    {"/VolumeDriver.Path", &Driver::Path},
    {"/VolumeDriver.Mount", &Driver::Mount},
    {"/VolumeDriver.Unmount", &Driver::Unmount},
    {"/VolumeDriver.Capabilities", &Driver::Capabilities},
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; a "%" not followed by two hexadecimal digits gives
// no result and sets `bad` to the malformed escape.
std::optional<std::string> percentDecode(std::string_view raw, std::string* bad) {
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      *bad = std::string(raw.substr(i, 3));
      return std::nullopt;
    }
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path;
}

// Percent-encodes a path for the Location header: a decoded path may hold
// any byte, line breaks included, and none of them may reach the header raw.
std::string percentEncode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The clean form of a path: one leading "/", no empty, "." or ".." segments,
// and a trailing "/" kept unless the whole path is "/".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (!path.empty() && path.back() == '/') clean += '/';
  return clean;
}

// An absolute URL ("http://host/path") as a request target: the start of its
// path, or npos when the target is not one.
size_t absoluteUrlPath(std::string_view target) {
  size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return std::string_view::npos;
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::string_view::npos;
  }
  size_t slash = target.find('/', colon + 3);
  size_t question = target.find('?', colon + 3);
  if (slash == std::string_view::npos || (question != std::string_view::npos && question < slash)) {
    // No path at all: the authority runs up to the query or the end.
    return question == std::string_view::npos ? target.size() : question;
  }
  return slash;
}

HttpAnswer plainAnswer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.contentType = kPlainContentType;
  a.body = std::move(body);
  return a;
}

}  // namespace

Routes::Routes(Driver& driver) : driver_(driver) {}

HttpAnswer Routes::answer(const HttpRequest& request) const {
  std::string_view target = request.target;
  if (target == "*") return plainAnswer(400, "invalid request target \"*\"\n");
  if (target.empty() || target.front() != '/') {
    size_t pathStart = absoluteUrlPath(target);
    if (pathStart != std::string_view::npos) target.remove_prefix(pathStart);
  }

  std::string_view rawPath = target;
  std::optional<std::string_view> query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string bad;
  std::optional<std::string> decoded = percentDecode(rawPath, &bad);
  if (!decoded) return plainAnswer(400, "invalid URL escape \"" + bad + "\"\n");
  const std::string& path = *decoded;

  if (request.method != "CONNECT") {
    std::string clean = cleanPath(path);
    if (clean != path) {
      HttpAnswer a;
      a.status = 301;
      a.location = percentEncode(clean);
      if (query && !query->empty()) {
        a.location += '?';
        a.location += *query;
      }
      return a;
    }
  }

  if (path == kActivatePath) {
    HttpAnswer a;
    a.contentType = kProtocolContentType;
    a.body = kActivationBody;
    return a;
  }
  for (const VolumeRoute& route : kVolumeRoutes) {
    if (path != route.path) continue;
    Request req;
    std::string message;
    if (!readRequest(request.body, &req, &message)) return plainAnswer(400, message + "\n");
    Response response = (driver_.*route.operation)(std::move(req));
    HttpAnswer a;
    a.status = response.Err.empty() ? 200 : 500;
    a.contentType = kProtocolContentType;
    a.body = writeResponse(response);
    return a;
  }
  return plainAnswer(404, kNotFoundBody);
}

}  // namespace plugin_protocol
