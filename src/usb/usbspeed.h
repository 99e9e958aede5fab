// The speed texts of the device list and of the session's port-change notice, keyed by the
// speed code that libusb gives for a device.
#pragma once

#include <string>

namespace orvek::usb {

// "USB 1.0 (低速)" for 1 up to "USB 3.1 (超高速+)" for 5; every other code, 0 (libusb cannot
// tell) included, gives "未知 USB 版本". UTF-8.
std::string get_usb_version_by_number(int speed_num);

}  // namespace orvek::usb
