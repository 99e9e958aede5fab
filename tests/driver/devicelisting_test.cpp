// The "--list" document and its pieces, character for character.
#include "driver/devicelisting.h"

#include <gtest/gtest.h>

#include "usb/usbspeed.h"

namespace orvek::driver {
namespace {

TEST(DeviceListDocument, EmptyList) {
  EXPECT_EQ(device_list_document({}), "{\"all\": [], \"length\": 0}");
  // The constant has to stay equal to what the function writes for no records.
  EXPECT_EQ(device_list_document({}), EMPTY_DEVICE_LIST);
}

TEST(DeviceListDocument, WritesEveryMemberInOrderWithExactSeparators) {
  // The quote in the first serial forces an escape, and the 10 in the second path shows that port
  // numbers are written whole, not digit by digit. The second record also covers an empty serial
  // and speed 0.
  const std::vector<usb::DeviceRecord> records = {
      {6353, 20192, "ABC\"1", {1, 2}, 3, usb::get_usb_version_by_number(3), true},
      {4660, 1, "", {2, 1, 10}, 0, usb::get_usb_version_by_number(0), false},
  };
  EXPECT_EQ(device_list_document(records),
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
}  // namespace orvek::driver
