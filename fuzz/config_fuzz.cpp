// Fuzzes the reading of the defaults file: arbitrary bytes are written to a
// file in memory and read as the defaults file.
//
// The record must hold exactly what a plain reading of the text by its rules
// gives: lines split at line feeds (one carriage return dropped), reading
// stopped at the first over-long line, each of the four keys searched for
// anywhere in a line, the value running from the line's first "=" to its
// second, the last matching line winning. The two fixed values never change,
// no value holds a line feed, and a file that opens writes no log record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "fuzz/fuzz_support.h"
#include "log/capture.h"

namespace {

using fuzz::check;

// Room for a line over the 64 KiB limit and a few more; larger files only
// slow the fuzzing down.
constexpr size_t kMaxFile = 80 * 1024;

// The value of a line that holds a key (and so at least one "=").
std::string valueOf(std::string_view line) {
  std::string_view rest = line.substr(line.find('=') + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

korvalent::ConfigValues expected(std::string_view text) {
  korvalent::ConfigValues want;
  struct Key {
    std::string_view key;
    std::string korvalent::ConfigValues::*field;
  };
  static const Key kKeys[] = {
      {"diskgroup=", &korvalent::ConfigValues::diskGroup},
      {"mountpoint=", &korvalent::ConfigValues::korvalentFsPrefix},
      {"size=", &korvalent::ConfigValues::defsize},
      {"layout=", &korvalent::ConfigValues::deflayout},
  };
  for (const std::string& line : fuzz::fileLines(text)) {
    for (const Key& k : kKeys) {
      if (line.find(k.key) != std::string::npos) want.*k.field = valueOf(line);
    }
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile* file = new fuzz::MemFile;
  [[maybe_unused]] static const bool quiet = fuzz::silenceLog();
  const std::string text =
      fuzz::expandRuns(std::string_view(reinterpret_cast<const char*>(data), size), kMaxFile);
  file->write(text);

  korvalent::ConfigValues got;
  {
    tlog::Capture capture;
    got = korvalent::readDefaultFileAt(file->path());
    check(capture.records().empty(), "a defaults file that opens writes no log record");
  }

  const korvalent::ConfigValues want = expected(text);
  check(got.diskGroup == want.diskGroup, "diskGroup as the text gives it");
  check(got.korvalentFsPrefix == want.korvalentFsPrefix, "korvalentFsPrefix as the text gives it");
  check(got.defsize == want.defsize, "defsize as the text gives it");
  check(got.deflayout == want.deflayout, "deflayout as the text gives it");
  check(got.defcluster == "no" && got.fstype == "qzfs", "defcluster and fstype are never read");
  for (const std::string* v : {&got.diskGroup, &got.korvalentFsPrefix, &got.defsize, &got.deflayout}) {
    check(v->find('\n') == std::string::npos, "no value holds a line feed");
    check(v->find('=') == std::string::npos, "a value ends before the line's second \"=\"");
  }
  return 0;
}
