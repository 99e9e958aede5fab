// The banner font, the banner and the job identifier.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "driver/asciiart.h"
#include "driver/banner.h"
#include "driver/config.h"
#include "driver/randomstr.h"

namespace orvek::driver {
namespace {

// Rows carry no trailing spaces. In "Or" the small letter has nothing in its top row, so that row
// ends right after the strokes of the O, as " ###".
TEST(AsciiArt, DrawsLettersSideBySide) {
  EXPECT_EQ(render_ascii_art("V 1.32"),
            "#   #     #    ####   ###\n"
            "#   #    ##        # #   #\n"
            "#   #     #     ###    ##\n"
            " # #      #        #  #\n"
            "  #      ### # ####  #####\n");
  EXPECT_EQ(render_ascii_art("Or"),
            " ###\n"
            "#   #\n"
            "#   # # ##\n"
            "#   # ##\n"
            " ###  #\n");
}

TEST(AsciiArt, EveryCharacterIsFiveRowsAndUnknownOnesAreQuestionMarks) {
  EXPECT_EQ(render_ascii_art("é"), render_ascii_art("??"));  // two bytes of UTF-8
  // Empty text still gives five rows, each with nothing but its line end.
  EXPECT_EQ(render_ascii_art(""), "\n\n\n\n\n");
  // Runs over the printable ASCII range, codes 32 to 126.
  for (char c = ' '; c < 127; ++c) {
    SCOPED_TRACE(std::string(1, c));
    const std::string art = render_ascii_art(std::string(1, c) + "|");
    EXPECT_EQ(std::count(art.begin(), art.end(), '\n'), ASCII_ART_ROWS);
  }
  // Distinct letters look distinct.
  std::set<std::string> drawings;
  // The alphabet has 26 + 26 + 10 + 4 = 66 characters. The set keeps one copy of equal drawings,
  // so two characters drawn alike, such as two falling back to the question mark, would leave
  // fewer than 66.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .-_";
  for (char c : alphabet) drawings.insert(render_ascii_art(std::string(1, c)));
  EXPECT_EQ(drawings.size(), alphabet.size());
}

TEST(Banner, NameThenVersionThenAnEmptyLineThenAPause) {
  std::ostringstream out;
  std::vector<long> pauses;
  // The pause is passed in as a callback, so the test records its length instead of waiting.
  show_logo(out, [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  EXPECT_EQ(out.str(), render_ascii_art("OrvekFlasher") + render_ascii_art(std::string("V ") + PROGRAM_VERSION) + "\n");
  // Comparing the whole vector also proves that there was one pause and no more.
  EXPECT_EQ(pauses, std::vector<long>{200});
}

TEST(RandomStr, LettersOnlyOfTheRequestedLength) {
  std::set<char> seen;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = get_random_str(16);
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << id;
      seen.insert(c);
    }
    // A repeated identifier is dropped by the set, so the count after the loop reveals duplicates.
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);  // 52^16 possibilities: a repeat means no randomness
  EXPECT_EQ(seen.size(), 52u);  // 3200 draws reach every letter but with odds ~1e-25
  EXPECT_EQ(get_random_str(0), "");
}

}  // namespace
}  // namespace orvek::driver
