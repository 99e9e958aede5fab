#include "driver/modes.h"

#include <iostream>

#include "driver/customflash.h"
#include "driver/flashjob.h"
#include "driver/flashserver.h"
#include "usb/devicelist.h"
#include "usb/forcemode.h"
#include "usb/portprompt.h"

namespace orvek::driver {

ModeTable default_modes() {
  ModeTable modes;
  modes.dump_all_fastboot_device = usb::dump_all_fastboot_device;
  modes.force_set_flash_mode = usb::force_set_flash_mode;
  modes.dump_flash_file = [](const std::string& flash_dir) { dump_flash_file(flash_dir, std::cout); };
  modes.ask_for_port = usb::ask_for_port;
  modes.run_single_command = [](const FlashOptions& options) {
    FastbootCmdProxy(options).execute();
  };
  modes.make_flash_job = make_flash_job;
  modes.pause = sleep_pause;
  return modes;
}

}  // namespace orvek::driver
