// Lower-case system error descriptions.
#include "base/errno_text.h"

#include <string.h>

namespace base {

std::string errnoText(int err) {
  // strerrordesc_np is thread-safe and ignores the locale, unlike strerror.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace base
