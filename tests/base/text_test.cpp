// The text helpers every layer shares: the UTF-8 decoder, the JSON string writer and the
// hexadecimal reader.
#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "base/jsontext.h"
#include "base/utf8.h"

namespace orvek::base {
namespace {

using namespace std::string_literals;

// On a fault the code point and length are both 0, so a caller must test the fault before it
// advances by the length, or it would stay on the same byte.
TEST(DecodeUtf8, GivesTheCodePointAndLengthOrTheFirstFault) {
  struct Case {
    const char* name;
    std::string text;
    char32_t code_point;
    std::size_t length;
    Utf8Fault fault;
  };
  // The bytes c3 a9 give (0x03 << 6) | 0x29 = 0xE9. The leads c0 and f5 cannot begin a valid
  // sequence and fail at once; e0, ed and f4 can, but they narrow the range of the second byte, so
  // overlong forms, surrogates and values past U+10FFFF fail there.
  const Case cases[] = {
      {"ASCII", "A", U'A', 1, Utf8Fault::None},
      {"NUL", "\0"s, 0, 1, Utf8Fault::None},
      {"two bytes", "\xc3\xa9", 0xE9, 2, Utf8Fault::None},
      {"three bytes", "\xe6\x9c\xaa", 0x672A, 3, Utf8Fault::None},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4, Utf8Fault::None},
      {"last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, Utf8Fault::None},
      {"continuation byte first", "\x80", 0, 0, Utf8Fault::InvalidStart},
      {"overlong two-byte lead", "\xc0\xaf", 0, 0, Utf8Fault::InvalidStart},
      {"lead past U+10FFFF", "\xf5\x80\x80\x80", 0, 0, Utf8Fault::InvalidStart},
      {"cut short", "\xe6\x9c", 0, 0, Utf8Fault::UnexpectedEnd},
      {"overlong three bytes", "\xe0\x80\x80", 0, 0, Utf8Fault::InvalidContinuation},
      {"surrogate", "\xed\xa0\x80", 0, 0, Utf8Fault::InvalidContinuation},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0, Utf8Fault::InvalidContinuation},
      {"ASCII where a continuation belongs", "\xc3(", 0, 0, Utf8Fault::InvalidContinuation},
      // The second byte is checked before the end is noticed, as a reader meets them.
      {"bad second byte of a cut sequence", "\xe0\x80", 0, 0, Utf8Fault::InvalidContinuation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Step step = decode_utf8(c.text, 0);
    EXPECT_EQ(step.fault, c.fault);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
  }
}

// The offset is where the bad sequence starts, not where its fault shows: in the fifth case "a"
// takes byte 0 and the two-byte letter bytes 1 and 2, so the cut sequence is reported at 3.
TEST(FindInvalidUtf8, GivesTheOffsetOfTheFirstBadSequence) {
  // The s suffix keeps the bytes after the NUL; a plain literal would end the string there and
  // leave "text" untested.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt}, {"plain\0text"s, std::nullopt}, {"中文 and ü and 😀", std::nullopt},
      {"ab\xff", 2},      {"a\xc3\xa9\xe6\x9c", 3},       {"\xed\xa0\x80x", 0},
  };
  for (const auto& [text, offset] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(find_invalid_utf8(text), offset);
  }
}

TEST(Utf8FaultText, NamesEachFault) {
  EXPECT_STREQ(utf8_fault_text(Utf8Fault::InvalidStart), "invalid start byte");
  EXPECT_STREQ(utf8_fault_text(Utf8Fault::UnexpectedEnd), "unexpected end of data");
  EXPECT_STREQ(utf8_fault_text(Utf8Fault::InvalidContinuation), "invalid continuation byte");
  // The result is an empty string and not null, which EXPECT_STREQ would tell apart.
  EXPECT_STREQ(utf8_fault_text(Utf8Fault::None), "");
}

TEST(JsonString, EscapesLikeAnAsciiOnlyWriter) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "ABC123", "\"ABC123\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other controls", std::string("\x01\x1f", 2) + std::string(1, '\0'), "\"\\u0001\\u001f\\u0000\""},
      {"slash and DEL stay", "a/b\x7f", "\"a/b\x7f\""},
      {"two-byte", "\xc3\xa9", "\"\\u00e9\""},
      {"chinese lower-case hex", "\xe6\x9c\xaa\xe7\x9f\xa5", "\"\\u672a\\u77e5\""},
      {"beyond the BMP", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"last code point", "\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
      {"stray continuation byte",
       "a\x80"
       "b",
       "\"a\\ufffdb\""},
      {"truncated sequence", "\xe6\x9c", "\"\\ufffd\\ufffd\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.text), c.json);
  }
}

// Sixteen digits fill 64 bits exactly, so a seventeenth is refused instead of overflowing. The
// text is digits only, with no prefix, sign or blank.
TEST(ReadHex, WholeTextOfOneToSixteenDigits) {
  // Leading zeros count for nothing in the value: "00000400" is 4 * 256 = 1024. The last case has
  // a NUL after a good digit, which shows that the whole length is read and not just the part
  // before the NUL.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"00000400", 1024},
      {"aBcDeF", 0xABCDEF},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFF},
      {"10000000000000000", std::nullopt},  // 17 digits
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {" 10", std::nullopt},
      {"-1", std::nullopt},
      {"12g4", std::nullopt},
      {"1\0"s, std::nullopt},
  };
  for (const auto& [digits, value] : cases) {
    SCOPED_TRACE(digits);
    EXPECT_EQ(read_hex(digits), value);
  }
}

// The byte 0x0f must come out as "0f": without its zero the digits of neighbouring bytes would run
// together and the text could not be split back into bytes.
TEST(ToHex, TwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fabff");
  EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace orvek::base
