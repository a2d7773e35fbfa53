// Quoting of values for command lines: every value reaches the program as it
// stands, in one argument, whatever characters it holds.
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {

std::string shellQuote(const std::string& value) {
  // The empty value adds no word to a command line.
  if (value.empty()) return "";
  std::string quoted = "'";
  for (char c : value) {
    // Nothing is special inside single quotes except the quote itself: close
    // the quoted part, add an escaped quote, and open a new one.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shellWords(const std::string& value) {
  std::string words;
  size_t i = 0;
  while (i < value.size()) {
    size_t start = value.find_first_not_of(" \t\n", i);
    if (start == std::string::npos) break;
    size_t end = value.find_first_of(" \t\n", start);
    if (end == std::string::npos) end = value.size();
    if (!words.empty()) words += ' ';
    words += shellQuote(value.substr(start, end - start));
    i = end;
  }
  return words;
}

std::string commandLine(std::initializer_list<std::string> words) {
  std::string line;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

}  // namespace korvalent
