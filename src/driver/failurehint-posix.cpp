#include "driver/failurehint.h"

namespace orvek::driver {

const char* const ACCESS_DENIED_LINE =
    "orvek-flasher: permission denied opening the USB device (LIBUSB_ERROR_ACCESS): install the "
    "udev rule 60-orvek-flasher.rules, which gives the logged-in user and the plugdev group "
    "access to fastboot and ADB devices (the package installs it), then replug the device";

const char* const NOT_SUPPORTED_LINE = "";

}  // namespace orvek::driver
