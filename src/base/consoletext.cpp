/*
 * Escapes in one pass, choosing each backslash from the input's next character, not from output
 * already written.
 */
#include "base/consoletext.h"

namespace orvek::base {

std::string console_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    safe += text[i];
    if (text[i] == '$' && (i + 1 == text.size() || text[i + 1] == '$' || text[i + 1] == '\\')) safe += '\\';
  }
  return safe;
}

}  // namespace orvek::base
