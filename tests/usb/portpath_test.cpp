/*
 * Checks the conversion between port path text and its list of numbers, in both directions.
 * Parsing accepts several separators, while writing uses either dashes or a bracketed list. Only
 * the dashed form is fed back to the parser, to show that a non-empty path survives the round
 * trip.
 */
#include "usb/portpath.h"

#include <gtest/gtest.h>

namespace orvek::usb {
namespace {

TEST(ParsePortPath, SplitsAtEverySeparatorKeepingTheOrder) {
  struct Case {
    const char* text;
    PortPath port_path;
  };
  // Leading zeros don't mean octal: "001-010" gives 1 and 10, not 1 and 8.
  const Case cases[] = {
      {"1.2:3/4,5-6", {1, 2, 3, 4, 5, 6}},
      {"1-2-4", {1, 2, 4}},
      {"3", {3}},
      {"001-010", {1, 10}},
      {"2/1", {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePortPath(c.text), c.port_path);
  }
}

TEST(ParsePortPath, EmptyOrNonNumericPiecesFail) {
  // A leading dash is a separator after an empty piece, not a minus sign. The last text is all
  // digits but too large a number.
  for (const char* text : {"1--2", "", "1-", "-1", "a-1", "1-2x", " 1-2", "1_2", "99999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParsePortPath(text), PortPathFormatError);
  }
}

TEST(ParsePortPath, ErrorNamesTheTextAndThePiece) {
  try {
    ParsePortPath("1--2");
    // Without this line a parser that throws nothing would pass the test.
    FAIL() << "no error";
  } catch (const PortPathFormatError& error) {
    EXPECT_STREQ(error.what(), "invalid port path \"1--2\": \"\" is not a whole number");
  }
}

TEST(PortPathText, JoinsWithDashesOrListsInBrackets) {
  struct Case {
    PortPath port_path;
    const char* dashed;
    const char* listed;
  };
  const Case cases[] = {
      {{1, 2, 4}, "1-2-4", "[1, 2, 4]"},
      {{3}, "3", "[3]"},
      {{}, "", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dashed);
    EXPECT_EQ(PortPathText(c.port_path), c.dashed);
    EXPECT_EQ(PortPathListText(c.port_path), c.listed);
    // An empty path is written as "", which the parser refuses, so it has no round trip.
    if (!c.port_path.empty()) {
      EXPECT_EQ(ParsePortPath(PortPathText(c.port_path)), c.port_path);
    }
  }
}

}  // namespace
}  // namespace orvek::usb
