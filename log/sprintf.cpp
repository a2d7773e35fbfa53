// Filling of message formats, and the "%+v" text of lists and maps.

#include "log/log.h"
#include "log/log_internal.h"

namespace tlog {

namespace {

bool isFlag(char c) { return c == '+' || c == '-' || c == '#' || c == ' ' || c == '0'; }

}  // namespace

std::string sprintf(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(format.size() + 64);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    std::size_t verb = percent + 1;
    while (verb < format.size() && isFlag(format[verb])) ++verb;
    if (verb == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[verb] == '%') {
      out += '%';
      i = verb + 1;
      continue;
    }
    // A verb is one whole character, so that a "%" before a non-ASCII
    // character in a path doesn't split it.
    const std::size_t verbLength = internal::decodeUtf8(format, verb).length;
    if (next < values.size()) {
      out += values[next++];
    } else {
      out += "%!";
      out.append(format.substr(verb, verbLength));
      out += "(MISSING)";
    }
    i = verb + verbLength;
  }
  return out;
}

std::string logValue(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

std::string logValue(const std::map<std::string, std::string>& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

std::string logValue(const std::unordered_map<std::string, std::string>& map) {
  // Sorted, so that the same map always gives the same line.
  return logValue(std::map<std::string, std::string>(map.begin(), map.end()));
}

}  // namespace tlog
