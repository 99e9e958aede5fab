/*
 * Builds the matchers for the fastboot and ADB interfaces and lists the devices that have them by
 * draining a UsbHandle::FindDevices search.
 */
#include "usb/androidinterfaces.h"

namespace orvek::usb {

SettingMatcher FastbootInterface() { return InterfaceMatcher(ANDROID_CLASS, ANDROID_SUBCLASS, FASTBOOT_PROTOCOL); }

SettingMatcher AdbInterface() { return InterfaceMatcher(ANDROID_CLASS, ANDROID_SUBCLASS, ADB_PROTOCOL); }

std::vector<UsbHandle> ListFastbootHandles() { return UsbHandle::FindDevices(FastbootInterface()).All(); }

std::vector<UsbHandle> ListAdbHandles() { return UsbHandle::FindDevices(AdbInterface()).All(); }

}  // namespace orvek::usb
