// Plain advice for the person at the terminal when a failure has a cause they can remedy,
// such as a missing udev rule.
#pragma once

#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/portpath.h"

namespace orvek::driver {

// The line for a device the operating system would not let this process open. On Linux it
// names the udev rule that comes with the program (packaging/60-orvek-flasher.rules); on
// Windows another program holds the device. failurehint-posix.cpp and failurehint-win32.cpp
// hold the texts.
extern const char* const ACCESS_DENIED_LINE;
// The line for a device libusb has no way to reach: on Windows, WinUSB is not bound to its
// fastboot interface; empty where the system has no such case (nothing is written).
extern const char* const NOT_SUPPORTED_LINE;

// Writes one line to `err` when `failure` (the job's FastbootDeviceInitException, or a failure
// of the device session) carries a cause with a remedy (today: a device that could not be
// opened for lack of permission, or, on Windows, one without WinUSB); writes nothing otherwise.
// With the device's port (empty when unknown) it also explains a device another program holds
// and a port with no fastboot device; `fastboot_ports` then lists the ports where fastboot
// devices are (called only for that case).
void explain_failure(const std::exception& failure, std::ostream& err, const base::PortPath& port = {},
                     const std::function<std::vector<std::string>()>& fastboot_ports = nullptr);

// The ports of the fastboot devices on the bus now ("1-2"), in the bus's order; none when the
// bus cannot be listed.
std::vector<std::string> fastboot_port_texts();

}  // namespace orvek::driver
