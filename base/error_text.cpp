/*
 * Turns errno values into lower-case message texts, falling back to the number ("errno 9999")
 * where glibc has no description.
 */
#include "base/error_text.h"

#include <cstring>

namespace base {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  return LowerFirst(desc != nullptr ? desc : "errno " + std::to_string(err));
}

}  // namespace base
