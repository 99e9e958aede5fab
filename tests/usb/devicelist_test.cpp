// The device list document and its pieces, character for character.
#include "usb/devicelist.h"

#include <gtest/gtest.h>

#include "fastboot/usbspeed.h"
#include "usb/jsontext.h"
#include "usb/usbspeed.h"

namespace orvek::usb {
namespace {

TEST(JsonString, EscapesLikeAnAsciiOnlyWriter) {
  struct Case {
    const char* name;
    // A std::string, since one case holds a zero byte that would end a C string.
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
      {"stray continuation byte", "a\x80" "b", "\"a\\ufffdb\""},
      {"truncated sequence", "\xe6\x9c", "\"\\ufffd\\ufffd\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.text), c.json);
  }
}

TEST(GetUsbVersionByNumber, GivesTheTextOfEachSpeedCode) {
  // Codes on both sides of the known range 1 to 5, negative ones included, get the unknown text
  // instead of an error.
  const std::pair<int, const char*> cases[] = {
      {0, "未知 USB 版本"},     {1, "USB 1.0 (低速)"},   {2, "USB 1.1 (全速)"},
      {3, "USB 2.0 (高速)"},    {4, "USB 3.0 (超高速)"}, {5, "USB 3.1 (超高速+)"},
      {6, "未知 USB 版本"},     {-1, "未知 USB 版本"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(get_usb_version_by_number(code), text);
    // The function exists in two namespaces, and both have to give the same text for a code.
    EXPECT_EQ(fastboot::get_usb_version_by_number(code), text);
  }
}

TEST(DeviceListDocument, EmptyList) {
  EXPECT_EQ(DeviceListDocument({}), "{\"all\": [], \"length\": 0}");
  // The ready-made constant has to equal what the writer gives for no records, so that a reader
  // can't tell which of them it got.
  EXPECT_EQ(DeviceListDocument({}), EMPTY_DEVICE_LIST);
}

TEST(DeviceListDocument, WritesEveryMemberInOrderWithExactSeparators) {
  // The first serial holds a quote to show that strings are escaped inside the document. The
  // second record shows that an empty serial and speed 0 are still written, and that port 10 stays
  // one number.
  const std::vector<DeviceRecord> records = {
      {6353, 20192, "ABC\"1", {1, 2}, 3, get_usb_version_by_number(3), true},
      {4660, 1, "", {2, 1, 10}, 0, get_usb_version_by_number(0), false},
  };
  // The comparison is on text, so member order and the space after each comma and colon count too.
  // Ids are decimal, Chinese text is escaped to ASCII, and the length is the number of records.
  EXPECT_EQ(DeviceListDocument(records),
            "{\"all\": ["
            "{\"vendorId\": 6353, \"productId\": 20192, \"serial\": \"ABC\\\"1\", "
            "\"portPath\": [1, 2], \"speed\": 3, \"speed_desc\": \"USB 2.0 (\\u9ad8\\u901f)\", "
            "\"online\": true}, "
            "{\"vendorId\": 4660, \"productId\": 1, \"serial\": \"\", "
            "\"portPath\": [2, 1, 10], \"speed\": 0, "
            "\"speed_desc\": \"\\u672a\\u77e5 USB \\u7248\\u672c\", \"online\": false}"
            "], \"length\": 2}");
}

}  // namespace
}  // namespace orvek::usb
