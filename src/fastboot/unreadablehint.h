// The line for the person at the terminal when another fastboot device on the bus cannot be
// read, so that the job cannot tell its own device from it (deviceidentity.h): which port,
// why (as this system words it) and what to do. unreadablehint-posix.cpp and
// unreadablehint-win32.cpp word the causes.
#pragma once

#include <string>

#include "base/portpath.h"

namespace orvek::fastboot {

// Why a fastboot device's serial could not be read, for libusb's error code `error`, with the
// error's name, where this system has words for it; "" otherwise.
std::string UnreadableCause(int error);

// "orvek-flasher: the fastboot device at port 1-3 cannot be read (CAUSE): ..."
std::string UnreadableDeviceHint(const base::PortPath& port, int error);

}  // namespace orvek::fastboot
