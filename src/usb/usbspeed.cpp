#include "usb/usbspeed.h"

#include <array>

namespace orvek::usb {

namespace {

constexpr const char* UNKNOWN_SPEED_TEXT = "未知 USB 版本";
// Indexed by libusb's speed code; code 0 is libusb's "cannot tell".
constexpr std::array<const char*, 6> SPEED_TEXTS = {
    UNKNOWN_SPEED_TEXT, "USB 1.0 (低速)", "USB 1.1 (全速)", "USB 2.0 (高速)", "USB 3.0 (超高速)", "USB 3.1 (超高速+)",
};

}  // namespace

std::string get_usb_version_by_number(int speed_num) {
  if (speed_num < 0 || speed_num >= static_cast<int>(SPEED_TEXTS.size())) {
    return UNKNOWN_SPEED_TEXT;
  }
  return SPEED_TEXTS[static_cast<std::size_t>(speed_num)];
}

}  // namespace orvek::usb
