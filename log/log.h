// The process-wide levelled log. Each record is one line, written with one
// write: the plain form
//   time="2026-12-14T14:37:02Z" level=info msg="text" \n
// or, when standard output was a terminal when the log was prepared, the
// coloured form
//   ESC[34mINFO ESC[0m[0042] message padded to 44 characters \n
// Messages are format texts whose placeholders ("%+v", "%v", "%s", "%d") each
// take the next value, already rendered by logValue().
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tlog {

enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };

// Takes the start time and decides, once, whether standard output is a
// terminal. The log then writes to standard error at level info. Calling it
// again does nothing.
void prepare();

// Sends every later record to `fd`, which must stay open for the life of the
// process.
void setOutput(int fd);
void setLevel(Level level);
Level level();
bool enabled(Level level);

// --- "%+v" rendering of values -------------------------------------------
// A text unchanged, a number in decimal, a list as "[a b]", a map as
// "map[k:v k2:v2]". Other types (errors) provide their own logValue() found by
// argument-dependent lookup.
inline std::string logValue(std::string_view s) { return std::string(s); }
inline std::string logValue(const std::string& s) { return s; }
inline std::string logValue(const char* s) { return s; }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
std::string logValue(T n) {
  return std::to_string(n);
}
inline std::string logValue(bool b) { return b ? "true" : "false"; }
std::string logValue(const std::vector<std::string>& list);
std::string logValue(const std::map<std::string, std::string>& map);
std::string logValue(const std::unordered_map<std::string, std::string>& map);

// Fills `format`: each placeholder takes the next value; "%%" is one "%".
// A placeholder without a value becomes "%!v(MISSING)" (with its own verb),
// so nothing is read beyond the values given.
std::string sprintf(std::string_view format, const std::vector<std::string>& values);

// Writes one record if `level` is enabled.
void write(Level level, std::string_view format, const std::vector<std::string>& values);

template <typename... A>
void logf(Level lv, std::string_view format, const A&... a) {
  if (!enabled(lv)) return;
  write(lv, format, std::vector<std::string>{logValue(a)...});
}
template <typename... A>
void debugf(std::string_view format, const A&... a) { logf(Level::kDebug, format, a...); }
template <typename... A>
void infof(std::string_view format, const A&... a) { logf(Level::kInfo, format, a...); }
template <typename... A>
void warnf(std::string_view format, const A&... a) { logf(Level::kWarning, format, a...); }
template <typename... A>
void errorf(std::string_view format, const A&... a) { logf(Level::kError, format, a...); }

// --- Pure pieces of a record, exposed for tests and benchmarks ------------
// "panic", "fatal", "error", "warning", "info", "debug".
std::string_view levelName(Level level);
// Local time as RFC 3339 with whole seconds: "2026-12-14T14:37:02+01:00", or
// "...Z" when the local offset is zero.
std::string rfc3339Local(std::time_t t);
// A value bare when it holds only ASCII letters, digits, "-" and "." (the
// empty text among them); otherwise double-quoted with the escapes of the
// log line format.
std::string quoteValue(std::string_view value);
// The plain line: time=<quoted> level=<value> msg=<value> and a line feed.
std::string formatPlain(Level level, std::string_view rfc3339Time, std::string_view message);
// The coloured line; `secondsSinceStart` is shown as at least four digits.
std::string formatColored(Level level, int64_t secondsSinceStart, std::string_view message);

// For tests only: forgets prepare() so that a test can prepare the log
// again with a chosen terminal decision.
void resetForTest(bool colored);

}  // namespace tlog
