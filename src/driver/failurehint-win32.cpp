#include "driver/failurehint.h"

namespace orvek::driver {

const char* const ACCESS_DENIED_LINE =
    "orvek-flasher: the USB device could not be opened (LIBUSB_ERROR_ACCESS): another program "
    "holds it (an adb or fastboot server, a phone suite, another flash job): close that program, "
    "or replug the device";

const char* const NOT_SUPPORTED_LINE =
    "orvek-flasher: the USB device cannot be reached (LIBUSB_ERROR_NOT_SUPPORTED): WinUSB is not "
    "bound to its fastboot interface; install the WinUSB driver for it (see the README's Windows "
    "section), then replug the device";

}  // namespace orvek::driver
