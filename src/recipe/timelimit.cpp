/*
 * Turns recipe counts into seconds and limits back into text. The three converters share
 * whole_count_times and differ in factor, unit name and record; hours become Seconds, as they have
 * no record of their own.
 */
#include "recipe/timelimit.h"

#include <charconv>
#include <limits>

namespace orvek::recipe {
namespace {

std::int64_t whole_count_times(const Count& count, std::int64_t factor, const char* unit) {
  const auto* whole = std::get_if<std::int64_t>(&count);
  if (!whole) throw TimeLimitError(std::string("timeout ") + unit + " must be an integer, got " + count_text(count));
  // Dividing the bounds, rather than multiplying the count, keeps the test itself from
  // overflowing. The extra 1000 leaves room for the later step to milliseconds: 2 hours give 7200
  // here and 7200000 there.
  if (*whole > std::numeric_limits<std::int64_t>::max() / 1000 / factor ||
      *whole < std::numeric_limits<std::int64_t>::min() / 1000 / factor)
    throw TimeLimitError(std::string("timeout ") + unit + " is too large: " + count_text(count));
  return *whole * factor;
}

}  // namespace

Minutes minutes_from_count(const Count& count) { return Minutes{whole_count_times(count, 60, "minutes")}; }
Seconds seconds_from_count(const Count& count) { return Seconds{whole_count_times(count, 1, "seconds")}; }
Seconds hours_from_count(const Count& count) { return Seconds{whole_count_times(count, 3600, "hours")}; }

std::int64_t seconds_of(const TimeLimit& limit) {
  return std::visit([](const auto& l) { return l.value; }, limit);
}

std::string to_text(const TimeLimit& limit) {
  const char* name = std::holds_alternative<Minutes>(limit) ? "Minutes" : "Seconds";
  return std::string(name) + "(value=" + std::to_string(seconds_of(limit)) + ")";
}

std::string count_text(const Count& count) {
  if (const auto* whole = std::get_if<std::int64_t>(&count)) return std::to_string(*whole);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(count));
  std::string text(buf, end);
  // The shortest form of 2.0 is "2", which would look like the integer; exponents, inf and nan
  // contain an e or n and stay unchanged.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace orvek::recipe
