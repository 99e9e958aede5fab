// The forced flash mode: a device running its normal system with ADB is told to restart into
// its bootloader, where the flash job can find it as a fastboot device.
#pragma once

#include <string>

namespace orvek::usb {

inline constexpr const char* ADB_KILL_SERVER_COMMAND = "adb kill-server";
inline constexpr const char* REBOOT_BOOTLOADER_COMMAND = "reboot bootloader";

// Stops a running ADB server (which would hold the device's ADB interface) with the fixed
// command ADB_KILL_SERVER_COMMAND through the shell, whatever becomes of it; then connects
// to the ADB device at `port_path` (the port text as given) and runs "reboot bootloader".
// Writes "ok" or "error" and a line end on standard output. Never throws.
void force_set_flash_mode(const std::string& port_path);

}  // namespace orvek::usb
