// How single-command mode writes byte results and progress fractions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/customflash.h"
#include "driver/resulttext.h"

namespace orvek::driver {
namespace {

using namespace std::string_literals;

// Single quotes are the default; double quotes are chosen only when the bytes hold a single quote
// and no double quote. With both kinds present, the single quotes stay outside and the inner one
// is escaped. The s suffix keeps the zero byte, where a plain literal would end at "nul". Input is
// taken byte by byte, so one three-byte UTF-8 character gives three hex escapes.
TEST(BytesLiteral, QuotesAndEscapesLikeTheCommonForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "b''"},
      {"OKAY done", "b'OKAY done'"},
      {"tab\tlf\ncr\r", "b'tab\\tlf\\ncr\\r'"},
      {"nul\0end"s, "b'nul\\x00end'"},
      {"\x7f\x80\xff", "b'\\x7f\\x80\\xff'"},
      {"back\\slash", "b'back\\\\slash'"},
      {"it's", "b\"it's\""},
      {"say \"hi\"", "b'say \"hi\"'"},
      {"it's \"both\"", "b'it\\'s \"both\"'"},
      {"中", "b'\\xe4\\xb8\\xad'"},
  };
  for (const auto& [bytes, literal] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(bytes_literal(bytes), literal);
  }
}

// 0.0001 is still written in fixed form, while 100 / 1048576, just below it, turns scientific with
// a two-digit exponent. At the upper end 1e16 is already scientific. Whole numbers in fixed form
// keep a trailing ".0".
TEST(ShortestDoubleText, FixedInTheMiddleScientificOutside) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.0, "0.0"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {1.0 / 3072, "0.0003255208333333333"},
      {0.0001, "0.0001"},
      {100.0 / 1048576, "9.5367431640625e-05"},
      {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"},
      {1e-300, "1e-300"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shortest_double_text(value), text);
    EXPECT_EQ(std::strtod(text, nullptr), value);  // reads back to the same double
  }
}

TEST(ResultText, TextAsItIsBytesAsLiteralNothingAsNone) {
  EXPECT_EQ(result_text(fastboot::OperationResult::text("vusb")), "vusb");
  // Goes through the same quote choice as bytes_literal.
  EXPECT_EQ(result_text(fastboot::OperationResult::bytes("a'b")), "b\"a'b\"");
  EXPECT_EQ(result_text(fastboot::OperationResult::none()), "None");
}

}  // namespace
}  // namespace orvek::driver
