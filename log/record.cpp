// The two forms of a record line, and the pieces they are made of.

#include <cstdint>

#include "log/log.h"
#include "log/log_internal.h"

namespace tlog {

namespace {

// Character column the coloured form pads to, as counted by countCharacters(); longer messages are
// neither cut nor padded.
constexpr std::size_t kMessageWidth = 44;

// ANSI foreground colour numbers: 31 for panic, fatal and error, 33 for warning, 34 for info and
// 37 for debug.
std::string_view colourCode(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return "31";
    case Level::kWarning: return "33";
    case Level::kInfo: return "34";
    case Level::kDebug: return "37";
  }
  // Reached only for a value outside the enumerators, which falls back to the debug colour; the
  // same holds for shortName() and levelName().
  return "37";
}

// Four capital letters per level keep the coloured prefix at a fixed width.
std::string_view shortName(Level level) {
  switch (level) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
  }
  return "DEBU";
}

// Decimal, padded with leading zeros to `width` characters, a minus sign
// included, as "%0*d" would; snprintf costs more than the rest of a record.
void appendNumber(std::string& out, int64_t value, int width) {
  char digits[24];
  int n = 0;
  // Negates in unsigned arithmetic, so even the most negative int64_t gets its magnitude; negating
  // it as signed would overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The loop runs at least once, so zero becomes one digit "0" before any padding.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    out += '-';
    // The sign uses one of the width's places: -7 at width 4 becomes "-007".
    --width;
  }
  // Pads only when shorter; a wider number is written in full, e.g. 12345 at width 4 stays
  // "12345".
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "debug";
}

// localtime_r converts with the process's current zone and fills a local tm, so concurrent callers
// share no result buffer.
std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out;
  // 25 characters hold the longest form: 19 for date and time plus six for a signed hh:mm offset.
  out.reserve(25);
  // tm_year counts from 1900 and is widened to int64_t before the addition.
  appendNumber(out, int64_t{tm.tm_year} + 1900, 4);
  out += '-';
  // tm_mon runs from 0 to 11.
  appendNumber(out, tm.tm_mon + 1, 2);
  out += '-';
  appendNumber(out, tm.tm_mday, 2);
  out += 'T';
  appendNumber(out, tm.tm_hour, 2);
  out += ':';
  appendNumber(out, tm.tm_min, 2);
  out += ':';
  appendNumber(out, tm.tm_sec, 2);
  // Seconds east of UTC at that instant, so summer time is already included.
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes only: a zone with a seconds part (old local mean times)
  // loses it, as RFC 3339 has no place for it.
  const long signedMinutes = offset / 60;
  // Sign and magnitude are taken apart so that hours and minutes both come out positive: -12600
  // seconds is -210 minutes, written "-03:30".
  const long minutes = signedMinutes < 0 ? -signedMinutes : signedMinutes;
  out += signedMinutes < 0 ? '-' : '+';
  appendNumber(out, minutes / 60, 2);
  out += ':';
  appendNumber(out, minutes % 60, 2);
  return out;
}

std::string formatPlain(Level level, std::string_view rfc3339Time, std::string_view message) {
  // Time and message are quoted only when needed. Every level name is lowercase letters, so
  // quoteValue(name) returns it unchanged.
  const std::string time = quoteValue(rfc3339Time);
  const std::string msg = quoteValue(message);
  const std::string_view name = levelName(level);
  std::string line;
  // 20 covers the fixed text "time=", " level=", " msg=" and " \n", which is 19 characters.
  line.reserve(time.size() + name.size() + msg.size() + 20);
  line += "time=";
  line += time;
  line += " level=";
  line += quoteValue(name);
  line += " msg=";
  line += msg;
  line += " \n";
  return line;
}

std::string formatColored(Level level, int64_t secondsSinceStart, std::string_view message) {
  // Counts characters rather than bytes, so multibyte text gets the same visible width; each
  // invalid byte counts as one.
  const std::size_t characters = internal::countCharacters(message);
  const std::size_t padding = characters < kMessageWidth ? kMessageWidth - characters : 0;

  std::string line;
  line.reserve(message.size() + padding + 32);
  line += "\x1b[";
  line += colourCode(level);
  line += 'm';
  line += shortName(level);
  line += "\x1b[0m[";
  appendNumber(line, secondsSinceStart, 4);
  line += "] ";
  // The message goes in as given, neither quoted nor escaped, unlike the plain form.
  line += message;
  line.append(padding, ' ');
  line += " \n";
  return line;
}

}  // namespace tlog
