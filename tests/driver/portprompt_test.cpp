// The port prompt's dialogue, with the streams a terminal would give it.
#include "driver/portprompt.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvek::driver {
namespace {

// chosen is empty when the input ended before an answer was accepted, which differs from an empty
// string, the result of an empty line.
struct Dialogue {
  std::optional<std::string> chosen;
  std::string shown;
};

// Plays one complete conversation: all typed lines are available at once, and the end of the
// string acts as the end of input.
Dialogue Talk(const std::vector<PortEntry>& entries, const std::string& typed) {
  std::istringstream in(typed);
  std::ostringstream out;
  Dialogue dialogue;
  dialogue.chosen = choose_port(entries, in, out);
  dialogue.shown = out.str();
  return dialogue;
}

// Gives all entries the same ids, so that only port and serial can decide their order in the list.
PortEntry Entry(const std::string& port, const std::string& serial) {
  const std::string hwid = fastboot_id_text(0x18d1, 0x4ee0);
  return {port, hwid + " SER=" + serial, hwid};
}

const char* const QUESTION = "--- Enter port index or full name: ";

TEST(FastbootIdText, LowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(fastboot_id_text(0x18d1, 0x4ee0), "fastboot VID:PID=0x18d1:0x4ee0");
  EXPECT_EQ(fastboot_id_text(0x0001, 0x00AB), "fastboot VID:PID=0x1:0xab");
  EXPECT_EQ(fastboot_id_text(0, 0xFFFF), "fastboot VID:PID=0x0:0xffff");
}

// Only devices whose serial could be read are offered, each under its port text.
TEST(PortEntries, OfferTheReadableDevicesUnderTheirPortText) {
  // The first number of the path is joined to the rest with dashes. The second record is left out
  // because its last field is false, while the third stays despite its empty serial: being
  // readable counts, not having a serial.
  const std::vector<usb::DeviceRecord> records = {
      {0x18d1, 0x4ee0, "AB12", {1, 4, 2}, 3, "USB 2.0", true},
      {0x18d1, 0x4ee0, "", {1, 5}, 3, "USB 2.0", false},
      {0x0001, 0x00ab, "", {2, 1}, 0, "", true},
  };
  const std::vector<PortEntry> entries = port_entries(records);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].port, "1-4-2");
  EXPECT_EQ(entries[0].description, "fastboot VID:PID=0x18d1:0x4ee0 SER=AB12");
  EXPECT_EQ(entries[0].hwid, "fastboot VID:PID=0x18d1:0x4ee0");
  EXPECT_EQ(entries[1].port, "2-1");
  EXPECT_EQ(entries[1].description, "fastboot VID:PID=0x1:0xab SER=");
}

TEST(ChoosePort, ListsSortedAsTextWithNumbersAndColumns) {
  const Dialogue dialogue =
      Talk({Entry("1-2", "B"), Entry("1-10", "A"), Entry("1-2", "A"), Entry("1-2-3-4-5-6-7-8-9-10-11", "L")}, "2\n");
  const std::string id = "fastboot VID:PID=0x18d1:0x4ee0 SER=";
  // Sorting compares text, so 1-10 comes before 1-2, and entries with equal ports are ordered by
  // description. Short ports are padded to a common column; one that is longer is not cut and
  // still gets a single blank before the quote.
  EXPECT_EQ(dialogue.shown,
            "\n--- Available ports:\n"
            "---  1: 1-10                 '" +
                id +
                "A'\n"
                "---  2: 1-2                  '" +
                id +
                "A'\n"
                "---  3: 1-2                  '" +
                id +
                "B'\n"
                "---  4: 1-2-3-4-5-6-7-8-9-10-11 '" +
                id + "L'\n" + QUESTION);
  // The index refers to the sorted list shown on screen, not to the order in which the entries
  // were passed.
  EXPECT_EQ(dialogue.chosen, "1-2");
}

TEST(ChoosePort, TwoDigitNumbersAreRightAligned) {
  std::vector<PortEntry> entries;
  for (int port = 1; port <= 10; ++port) {
    entries.push_back(Entry("2-" + std::to_string(port), "S"));
  }
  const Dialogue dialogue = Talk(entries, "10\n");
  EXPECT_NE(dialogue.shown.find("\n---  2: 2-10 "), std::string::npos);
  // As text, 2-10 sorts right after 2-1, which moves 2-9 to the tenth place.
  EXPECT_NE(dialogue.shown.find("\n--- 10: 2-9 "), std::string::npos);
  EXPECT_EQ(dialogue.chosen, "2-9");
}

TEST(ChoosePort, AnswersAndWhatTheyGive) {
  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> chosen;
    int invalid_count;
  };
  // The sorted list is 1-10, 1-2, so valid indexes are 1 and 2. Input that reads as a whole number
  // is always taken as an index, even when negative or too large for an integer type, and is
  // refused if out of range. Other text is returned as a port name, blanks included, without being
  // looked up in the list.
  const Case cases[] = {
      {"first", "1\n", "1-10", 0},
      {"blanks and sign", "  +2 \n", "1-2", 0},
      {"zero then three then two", "0\n3\n2\n", "1-2", 2},
      {"negative", "-1\n1\n", "1-10", 1},
      {"huge number", "99999999999999999999999\n2\n", "1-2", 1},
      {"typed port not in the list", "1-7\n", "1-7", 0},
      {"typed text kept as typed", " 3-1 \n", " 3-1 ", 0},
      {"empty line", "\n", "", 0},
      {"carriage return dropped", "2\r\n", "1-2", 0},
      {"end of input", "", std::nullopt, 0},
      {"end of input after a wrong index", "5\n", std::nullopt, 1},
      {"last line without line end", "1-9", "1-9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dialogue dialogue = Talk({Entry("1-2", "B"), Entry("1-10", "A")}, c.typed);
    EXPECT_EQ(dialogue.chosen, c.chosen);
    int invalid = 0;
    // Counts refusals by looking for the question directly followed by the error line. The
    // increment moves past the start of a match so that the next search finds a later one.
    for (std::size_t at = 0;
         (at = dialogue.shown.find(std::string(QUESTION) + "--- Invalid index!\n", at)) != std::string::npos; ++at) {
      ++invalid;
    }
    EXPECT_EQ(invalid, c.invalid_count);
    // Every wrong index is followed by the question again.
    const std::string tail = dialogue.shown.substr(dialogue.shown.size() - std::string(QUESTION).size());
    EXPECT_EQ(tail, QUESTION);
  }
}

TEST(ChoosePort, QuotesAndControlCharactersInADescriptionAreEscaped) {
  // The quote and the backslash each get a backslash in front, and the tab becomes \x09, so a
  // description stays on one line within its quotes.
  const Dialogue dialogue = Talk({{"1-2", "it's a\\b\tc", "x"}}, "1\n");
  EXPECT_NE(dialogue.shown.find("'it\\'s a\\\\b\\x09c'\n"), std::string::npos) << dialogue.shown;
}

TEST(ChoosePort, NoDevicesStillAsks) {
  // With an empty list no index is valid, so even 1 is refused, but a typed port name is still
  // accepted.
  const Dialogue dialogue = Talk({}, "1\n1-3\n");
  EXPECT_EQ(dialogue.shown, std::string("\n--- Available ports:\n") + QUESTION + "--- Invalid index!\n" + QUESTION);
  EXPECT_EQ(dialogue.chosen, "1-3");
}

}  // namespace
}  // namespace orvek::driver
