// The forced flash mode: a device running its normal system with ADB is told to restart into
// its bootloader, where the flash job can find it as a fastboot device.
#pragma once

#include <ostream>
#include <string>

namespace orvek::driver {

inline constexpr const char* ADB_KILL_SERVER_COMMAND = "adb kill-server";
inline constexpr const char* REBOOT_BOOTLOADER_COMMAND = "reboot bootloader";

// Stops a running ADB server (which would hold the device's ADB interface) with the fixed
// command ADB_KILL_SERVER_COMMAND through the shell, whatever becomes of it; then connects
// to the ADB device at `port_text` (as given, read as the transport reads port paths) and
// runs "reboot bootloader". Writes "ok" or "error" and a line end on `out`, which is
// standard output or writes through to it. Never throws.
void force_set_flash_mode(const std::string& port_text, std::ostream& out);

}  // namespace orvek::driver
