#include "fastboot/unreadablehint.h"
#include "usb/usberror.h"

namespace orvek::fastboot {

std::string UnreadableCause(int error) {
  switch (static_cast<usb::LibusbErrorCode>(error)) {
    case usb::LibusbErrorCode::Access:
      return "LIBUSB_ERROR_ACCESS: no permission to open it; the udev rule 60-orvek-flasher.rules gives it";
    case usb::LibusbErrorCode::Busy: return "LIBUSB_ERROR_BUSY: another program holds it";
    default: return "";
  }
}

}  // namespace orvek::fastboot
