#include "usb/forcemode.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "usb/adbclient.h"

namespace orvek::usb {

namespace {

bool RebootIntoBootloader(const std::string& port_path) {
  try {
    AdbClient client = AdbClient::Connect(port_path);
    client.Shell(REBOOT_BOOTLOADER_COMMAND);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void force_set_flash_mode(const std::string& port_path) {
  // The shell's output must come after ours, not before it.
  std::cout << std::flush;
  std::fflush(stdout);
  // Only the fixed text goes to the shell: nothing from the command line.
  [[maybe_unused]] const int ignored = std::system(ADB_KILL_SERVER_COMMAND);
  std::cout << (RebootIntoBootloader(port_path) ? "ok" : "error") << "\n" << std::flush;
}

}  // namespace orvek::usb
