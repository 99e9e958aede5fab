#include "fastboot/unreadablehint.h"
#include "usb/usberror.h"

namespace orvek::fastboot {

std::string UnreadableCause(int error) {
  switch (static_cast<usb::LibusbErrorCode>(error)) {
    case usb::LibusbErrorCode::NotSupported:
      return "LIBUSB_ERROR_NOT_SUPPORTED: WinUSB is not bound to its fastboot interface";
    case usb::LibusbErrorCode::Access:
      return "LIBUSB_ERROR_ACCESS: another program holds it (an adb or fastboot server, a phone suite, another "
             "flash job)";
    case usb::LibusbErrorCode::Busy: return "LIBUSB_ERROR_BUSY: another program holds it";
    default: return "";
  }
}

}  // namespace orvek::fastboot
