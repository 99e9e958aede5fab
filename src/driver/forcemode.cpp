#include "driver/forcemode.h"

#include <cstdio>
#include <cstdlib>

#include "base/processsetup.h"
#include "usb/adbclient.h"

namespace orvek::driver {

namespace {

bool reboot_into_bootloader(const std::string& port_text) {
  try {
    usb::AdbClient client = usb::AdbClient::Connect(port_text);
    client.Shell(REBOOT_BOOTLOADER_COMMAND);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void force_set_flash_mode(const std::string& port_text, std::ostream& out) {
  // The shell's output must come after ours, not before it.
  out << std::flush;
  std::fflush(stdout);
  // Only the fixed text goes to the shell: nothing from the command line.
  [[maybe_unused]] const int ignored = base::run_fixed_command(ADB_KILL_SERVER_COMMAND);
  out << (reboot_into_bootloader(port_text) ? "ok" : "error") << "\n" << std::flush;
}

}  // namespace orvek::driver
