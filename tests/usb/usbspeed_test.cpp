// The speed texts of the device list, keyed by libusb's speed code.
#include "usb/usbspeed.h"

#include <gtest/gtest.h>

namespace orvek::usb {
namespace {

TEST(GetUsbVersionByNumber, GivesTheTextOfEachSpeedCode) {
  const std::pair<int, const char*> cases[] = {
      {0, "未知 USB 版本"},    {1, "USB 1.0 (低速)"},    {2, "USB 1.1 (全速)"}, {3, "USB 2.0 (高速)"},
      {4, "USB 3.0 (超高速)"}, {5, "USB 3.1 (超高速+)"}, {6, "未知 USB 版本"},  {-1, "未知 USB 版本"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(get_usb_version_by_number(code), text);
  }
}

}  // namespace
}  // namespace orvek::usb
