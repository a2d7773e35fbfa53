// Fuzzes reading a Request from arbitrary body bytes, and writing what was read
// (and the raw bytes themselves) back out as a Response.
//
// Every body must either decode or fail with a message, leaving the Request
// untouched on failure, and a body with a syntax error must fail. Every
// written answer must be valid UTF-8, valid JSON, end with "}\n", and give
// back the decoded texts exactly when read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "plugin_protocol/records.h"

namespace {

using plugin_protocol::Request;
using plugin_protocol::Response;

void check(bool ok) {
  if (!ok) std::abort();
}

// Strict UTF-8, by decoding each code point and checking its range; written
// apart from the writer's own check so that the two can't share a mistake.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Accepts every value and keeps the id of the parser's error, if any.
class ErrorOnly : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    id = ex.id;
    return false;
  }
  int id = 0;
};

// The parser's error id for the first value of `body`, or 0 when it reads.
int parserErrorId(std::string_view body) {
  ErrorOnly sax;
  nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  return sax.id;
}

nlohmann::json writtenAndReadBack(const Response& response) {
  const std::string out = writeResponse(response);
  check(out.size() >= 2 && out.compare(out.size() - 2, 2, "}\n") == 0);
  check(out.find('\n') == out.size() - 1);
  check(validUtf8(out));
  nlohmann::json j = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  check(j.is_object() && j.size() == 5);
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Request req{"sentinel", std::nullopt, "sentinel"};
  std::string message;
  const bool decoded = plugin_protocol::readRequest(body, &req, &message);
  // A syntax error stays one; only a number out of range (406) may be read
  // past, by the reader's second reading.
  const int parserError = parserErrorId(body);
  if (parserError != 0 && parserError != 406) check(!decoded);
  if (!decoded) {
    check(!message.empty());
    check(req.Name == "sentinel" && !req.Options && req.MountID == "sentinel");
  } else {
    check(message.empty());
    // Decoded texts are valid UTF-8, so they must come back unchanged.
    Response response;
    response.Mountpoint = req.Name;
    response.Err = req.MountID;
    response.Volume = plugin_protocol::Volume{req.MountID, req.Name};
    if (req.Options) {
      response.Volumes.emplace();
      for (const auto& [key, value] : *req.Options) response.Volumes->push_back({key, value});
    }
    response.Capabilities.Scope = req.Name;
    nlohmann::json j = writtenAndReadBack(response);
    check(j["Mountpoint"] == req.Name && j["Err"] == req.MountID);
    check(j["Volume"]["Name"] == req.MountID && j["Volume"]["Mountpoint"] == req.Name);
    check(j["Capabilities"]["Scope"] == req.Name);
    if (!req.Options || req.Options->empty()) {
      check(j["Volumes"].is_null());
    } else {
      check(j["Volumes"].size() == req.Options->size());
      size_t k = 0;
      for (const auto& [key, value] : *req.Options) {
        check(j["Volumes"][k]["Name"] == key && j["Volumes"][k]["Mountpoint"] == value);
        ++k;
      }
    }
  }

  // Any bytes at all can be written as an error text.
  Response raw;
  raw.Err = std::string(body);
  nlohmann::json j = writtenAndReadBack(raw);
  check(j["Err"].is_string());
  if (validUtf8(body)) check(j["Err"] == raw.Err);
  return 0;
}
