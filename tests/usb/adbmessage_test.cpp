// ADB messages byte for byte, and the reader that reassembles them from transfers.
#include "usb/adbmessage.h"

#include <gtest/gtest.h>

namespace orvek::usb::adb {
namespace {

// Ints let character literals and hex values share one list; the cast keeps only the low eight
// bits of each.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

TEST(AdbEncodeHeader, LittleEndianWordsWithSumAndCheckWord) {
  // The explicit length 7 keeps the payload's trailing zero byte, which a plain literal would
  // lose. The payload bytes add up to 562, expected below as 32 02, and the last word is the
  // command with every bit inverted: 'C' is 0x43 and gives 0xbc.
  const Message cnxn{A_CNXN, 0x01000001, 0x40000, std::string("host::\0", 7)};
  EXPECT_EQ(EncodeHeader(cnxn), Bytes({'C',  'N',  'X',  'N',  0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00,
                                       0x07, 0x00, 0x00, 0x00, 0x32, 0x02, 0x00, 0x00, 0xbc, 0xb1, 0xa7, 0xb1}));
  // With no payload both the length and the sum are zero, but the check word is still filled.
  const Message okay{A_OKAY, 1, 7, ""};
  EXPECT_EQ(EncodeHeader(okay),
            Bytes({'O', 'K', 'A', 'Y', 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xb0, 0xb4, 0xbe, 0xa6}));
}

TEST(AdbMessageReader, ReassemblesMessagesFromAnySplit) {
  const Message first{A_WRTE, 5, 1, "hello"};
  const Message second{A_CLSE, 5, 1, ""};
  std::vector<std::uint8_t> stream = EncodeHeader(first);
  stream.insert(stream.end(), first.payload.begin(), first.payload.end());
  const auto second_header = EncodeHeader(second);
  stream.insert(stream.end(), second_header.begin(), second_header.end());
  // The stream is 24 + 5 + 24 = 53 bytes. The splits fall before everything, inside the first
  // header, between header and payload, three bytes into the payload, and after everything.
  for (std::size_t split : {std::size_t{0}, std::size_t{3}, std::size_t{24}, std::size_t{27}, stream.size()}) {
    SCOPED_TRACE(split);
    MessageReader reader;
    reader.Append({stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)});
    // Draining between the two halves makes the reader face an unfinished message: it has to give
    // nothing yet and keep the bytes for the next Append.
    std::vector<Message> got;
    while (auto m = reader.Next()) got.push_back(*m);
    reader.Append({stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()});
    while (auto m = reader.Next()) got.push_back(*m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, A_WRTE);
    EXPECT_EQ(got[0].arg0, 5u);
    EXPECT_EQ(got[0].arg1, 1u);
    EXPECT_EQ(got[0].payload, "hello");
    EXPECT_EQ(got[1].command, A_CLSE);
    EXPECT_EQ(got[1].payload, "");
  }
}

TEST(AdbMessageReader, RejectsBadCheckWordAndOversizedPayload) {
  auto bad_check = EncodeHeader({A_OKAY, 1, 1, ""});
  // Byte 20 is the lowest byte of the check word, so one flipped bit breaks its match with the
  // command.
  bad_check[20] ^= 1;
  auto too_long = EncodeHeader({A_WRTE, 1, 1, ""});
  // The check word depends on the command alone and still matches, so the length is what gets
  // refused, before any payload byte has arrived.
  too_long[12] = 0x01, too_long[13] = 0x00, too_long[14] = 0x04;  // 256 KiB + 1
  for (const auto& header : {bad_check, too_long}) {
    MessageReader reader;
    reader.Append(header);
    EXPECT_THROW(reader.Next(), std::runtime_error);
  }
}

}  // namespace
}  // namespace orvek::usb::adb
