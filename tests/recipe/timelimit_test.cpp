/*
 * Checks how counts of hours, minutes and seconds turn into a time limit held in seconds, how that
 * limit reads as text, and which counts are refused with a TimeLimitError.
 */
#include <gtest/gtest.h>

#include "recipe/timelimit.h"

namespace orvek::recipe {
namespace {

TEST(TimeLimit, CountsBecomeSeconds) {
  EXPECT_EQ(seconds_of(minutes_from_count(std::int64_t{2})), 120);
  EXPECT_EQ(seconds_of(seconds_from_count(std::int64_t{5})), 5);
  EXPECT_EQ(seconds_of(hours_from_count(std::int64_t{1})), 3600);
  EXPECT_EQ(to_text(minutes_from_count(std::int64_t{2})), "Minutes(value=120)");
  EXPECT_EQ(to_text(hours_from_count(std::int64_t{2})), "Seconds(value=7200)");
}

// The type decides, not the amount, so 2.0 is refused like 1.5. An integer can fail too: 2^60
// hours times 3600 does not fit in 64 bits, and the error reports the count as it was given.
TEST(TimeLimit, FloatingPointCountsAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* text;
  } cases[] = {
      {"1.5 minutes", [] { minutes_from_count(1.5); }, "timeout minutes must be an integer, got 1.5"},
      {"2.0 minutes", [] { minutes_from_count(2.0); }, "timeout minutes must be an integer, got 2.0"},
      {"3.0 seconds", [] { seconds_from_count(3.0); }, "timeout seconds must be an integer, got 3.0"},
      {"1e20 hours", [] { hours_from_count(1e20); }, "timeout hours must be an integer, got 1e+20"},
      {"huge hours", [] { hours_from_count(std::int64_t{1} << 60); },
       "timeout hours is too large: 1152921504606846976"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.make();
      ADD_FAILURE() << "accepted";
    } catch (const TimeLimitError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace orvek::recipe
