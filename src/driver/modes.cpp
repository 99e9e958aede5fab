#include "driver/modes.h"

#include "driver/customflash.h"
#include "usb/devicelist.h"
#include "usb/forcemode.h"
#include "usb/portprompt.h"

namespace orvek::driver {

ModeTable default_modes() {
  ModeTable modes;
  modes.dump_all_fastboot_device = usb::dump_all_fastboot_device;
  modes.force_set_flash_mode = usb::force_set_flash_mode;
  modes.dump_flash_file = [](const std::string&) {
    throw ModeUnavailable("the flash file dump (--dump)");
  };
  modes.ask_for_port = usb::ask_for_port;
  modes.run_single_command = [](const FlashOptions& options) {
    FastbootCmdProxy(options).execute();
  };
  modes.make_flash_job = [](const FlashOptions&) -> std::unique_ptr<FlashJob> {
    throw ModeUnavailable("the flash job");
  };
  modes.pause = sleep_pause;
  return modes;
}

}  // namespace orvek::driver
