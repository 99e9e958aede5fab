// The one port path reader, with the command line's separator and with every separator the
// transport reads, and the two text forms.
#include "base/portpath.h"

#include <gtest/gtest.h>

namespace orvek::base {
namespace {

// Only the dash separates here, so "1.2" is a single bad piece, while parse_port_path splits the
// same text at the dot.
TEST(ReadPortPath, CommandLineTextIsWholeNumbersJoinedByDashes) {
  struct Case {
    const char* text;
    std::optional<PortPath> path;
  };
  // A leading dash is a separator after an empty piece, not a minus sign. Leading zeros are
  // accepted, and 2147483647 is the largest 32-bit int, so one more is refused rather than
  // wrapped.
  const Case cases[] = {
      {"1-4-2", PortPath{1, 4, 2}},
      {"1-2-3", PortPath{1, 2, 3}},
      {"3", PortPath{3}},
      {"001-02", PortPath{1, 2}},
      {"2147483647", PortPath{2147483647}},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1-", std::nullopt},
      {"-1", std::nullopt},
      {"1--2", std::nullopt},
      {"1-x", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1.2", std::nullopt},
      {"2147483648", std::nullopt},
      {"Pixel", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_port_path(c.text, PORT_TEXT_SEPARATORS), c.path);
  }
}

// Reading stops at the first piece that fails: in "1-x-y" the x is reported and the y is not.
TEST(ReadPortPath, NamesTheFirstBadPiece) {
  struct Case {
    const char* text;
    const char* bad_piece;
  };
  const Case cases[] = {{"1--2", ""}, {"1-x-y", "x"}, {"", ""}, {"7-2147483648", "2147483648"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty piece is a valid report, so the starting value must be something else to show that
    // the reader wrote to it.
    std::string_view bad_piece = "unset";
    EXPECT_EQ(read_port_path(c.text, PORT_TEXT_SEPARATORS, &bad_piece), std::nullopt);
    EXPECT_EQ(bad_piece, c.bad_piece);
  }
}

TEST(ParsePortPath, SplitsAtEverySeparatorKeepingTheOrder) {
  struct Case {
    const char* text;
    PortPath port_path;
  };
  // Digits are read as decimal despite leading zeros: "010" is 10, not octal 8. The path keeps the
  // written order, so "2/1" stays {2, 1}.
  const Case cases[] = {
      {"1.2:3/4,5-6", {1, 2, 3, 4, 5, 6}}, {"1-2-4", {1, 2, 4}}, {"3", {3}}, {"001-010", {1, 10}}, {"2/1", {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port_path(c.text), c.port_path);
  }
}

TEST(ParsePortPath, EmptyOrNonNumericPiecesFail) {
  // An underscore and a blank are not separators, so they spoil the piece they stand in. The last
  // text is all digits but too large for an int.
  for (const char* text : {"1--2", "", "1-", "-1", "a-1", "1-2x", " 1-2", "1_2", "99999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_port_path(text), PortPathFormatError);
  }
}

// The message quotes both the whole text and the piece, so an empty piece still shows up as a pair
// of quotes.
TEST(ParsePortPath, ErrorNamesTheTextAndThePiece) {
  try {
    parse_port_path("1--2");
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
    EXPECT_EQ(port_path_text(c.port_path), c.dashed);
    EXPECT_EQ(port_path_list_text(c.port_path), c.listed);
    // An empty path is written as "", which both readers refuse, so only non-empty paths survive
    // the round trip.
    if (!c.port_path.empty()) {
      EXPECT_EQ(parse_port_path(port_path_text(c.port_path)), c.port_path);
      EXPECT_EQ(read_port_path(port_path_text(c.port_path), PORT_TEXT_SEPARATORS), c.port_path);
    }
  }
}

}  // namespace
}  // namespace orvek::base
