/*
 * Compiles a PCRE2 pattern for one call, matches it against the response from offset 0, and turns
 * the library's error codes into PatternError.
 */
#include "recipe/pattern.h"

// Must stand before the include: pcre2.h maps its generic names to the 8-bit functions by this
// macro.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace orvek::recipe {
namespace {

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string pcre2_message(int error_code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(error_code, buffer, sizeof buffer);
  // A negative result means that PCRE2 has no text for the code or that the text did not fit the
  // buffer.
  return n < 0 ? "error " + std::to_string(error_code)
               : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

bool matches_at_start(const std::string& pattern, const std::string& response) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                           PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error_code,
                                                           &error_offset, nullptr));
  if (!code)
    throw PatternError("bad pattern '" + pattern + "': " + pcre2_message(error_code) + " at offset " +
                       std::to_string(error_offset));
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(response.data()), response.size(), 0,
                             PCRE2_ANCHORED, data.get(), nullptr);
  // A match of no characters also counts, so an empty pattern accepts any response.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Other negative codes, such as an exceeded match limit, are failures of the matching itself and
  // must not pass for a plain mismatch.
  throw PatternError("pattern '" + pattern + "' failed: " + pcre2_message(rc));
}

}  // namespace orvek::recipe
