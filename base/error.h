// Error: the one failure value of the system. It is either "none" or a failure
// that carries one text; there are no codes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // No error.
  Error() = default;

  // A failure that carries `text`.
  static Error Of(std::string text) {
    Error e;
    e.failed_ = true;
    e.text_ = std::move(text);
    return e;
  }

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  bool operator==(const Error&) const = default;

 private:
  bool failed_ = false;
  std::string text_;
};

// Rendering of an error in log records ("%+v"): its text.
inline std::string logValue(const Error& e) { return e.text(); }

}  // namespace base
