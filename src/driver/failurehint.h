// Plain advice for the person at the terminal when a failure has a cause they can remedy,
// such as a missing udev rule.
#pragma once

#include <exception>
#include <ostream>

namespace orvek::driver {

// The line for a device the operating system would not let this user open. It names the udev
// rule that comes with the program (packaging/60-orvek-flasher.rules).
inline constexpr const char* ACCESS_DENIED_LINE =
    "orvek-flasher: permission denied opening the USB device (LIBUSB_ERROR_ACCESS): install the "
    "udev rule 60-orvek-flasher.rules, which gives the logged-in user and the plugdev group "
    "access to fastboot and ADB devices (the package installs it), then replug the device";

// Writes one line to `err` when `failure` (the job's FastbootDeviceInitException, or a failure
// of the device session) carries a cause with a remedy (today: a device that could not be
// opened for lack of permission); writes nothing otherwise.
void explain_failure(const std::exception& failure, std::ostream& err);

}  // namespace orvek::driver
