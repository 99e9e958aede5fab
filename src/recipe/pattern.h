// Success and failure patterns of getvar and oem steps: regular expressions (PCRE2 syntax)
// that must match a stretch of the response beginning at its first character.
#pragma once

#include <stdexcept>
#include <string>

namespace orvek::recipe {

// Thrown for a pattern that is not a valid regular expression; the text names the pattern,
// the problem and its offset.
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `pattern` matches `response` starting at its first character ("OK" matches "OKAY",
// "AY" does not). Throws PatternError for an invalid pattern.
bool matches_at_start(const std::string& pattern, const std::string& response);

}  // namespace orvek::recipe
