// The two interfaces of an Android device that this tool speaks to: fastboot in the
// bootloader, ADB in the running system. Same class and subclass, told apart by protocol.
#pragma once

#include <vector>

#include "usb/usbhandle.h"

namespace orvek::usb {

inline constexpr int ANDROID_CLASS = 255;
inline constexpr int ANDROID_SUBCLASS = 66;
inline constexpr int FASTBOOT_PROTOCOL = 3;
inline constexpr int ADB_PROTOCOL = 1;

// The matchers of the two interfaces (InterfaceMatcher with the triples above); every search
// for a fastboot or an ADB device uses one of them.
SettingMatcher FastbootInterface();
SettingMatcher AdbInterface();

// The devices with a fastboot (an ADB) interface on the bus, unopened, in libusb's order.
// Throw LibusbError when the bus cannot be listed.
std::vector<UsbHandle> ListFastbootHandles();
std::vector<UsbHandle> ListAdbHandles();

}  // namespace orvek::usb
