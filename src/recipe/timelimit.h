// Step time limits. The recipe states them in hours, minutes or seconds; the records below
// always hold seconds in `value`, and device operations take `value` * 1000 milliseconds.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace orvek::recipe {

// A recipe count as the YAML reader typed it: 2 is an integer, 2.0 and 1.5 are not.
using Count = std::variant<std::int64_t, double>;

struct Minutes {
  std::int64_t value;  // seconds
};
struct Seconds {
  std::int64_t value;
};
using TimeLimit = std::variant<Minutes, Seconds>;

// Thrown when a count cannot become a time limit (not an integer, or too large).
class TimeLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each throws TimeLimitError unless `count` is an integer (a floating-point count, 2.0 included,
// is refused) and the product fits.
Minutes minutes_from_count(const Count& count);
Seconds seconds_from_count(const Count& count);
Seconds hours_from_count(const Count& count);

std::int64_t seconds_of(const TimeLimit& limit);

// "Minutes(value=120)" or "Seconds(value=5)".
std::string to_text(const TimeLimit& limit);
// 2 as "2", 2.0 as "2.0", 1.5 as "1.5": how a count is quoted in error texts.
std::string count_text(const Count& count);

}  // namespace orvek::recipe
