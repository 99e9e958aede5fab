#include "driver/modes.h"

#include <iostream>

#include "driver/customflash.h"
#include "driver/devicelisting.h"
#include "driver/flashjob.h"
#include "driver/flashserver.h"
#include "driver/forcemode.h"
#include "driver/portprompt.h"

namespace orvek::driver {

ModeTable default_modes() {
  ModeTable modes;
  modes.dump_all_fastboot_device = [] { dump_all_fastboot_device(std::cout); };
  modes.force_set_flash_mode = [](const std::string& port_text) { force_set_flash_mode(port_text, std::cout); };
  modes.dump_flash_file = [](const std::string& flash_dir) { dump_flash_file(flash_dir, std::cout); };
  modes.check_package = [](const PackageCheckOptions& options) { return check_package(options, std::cout); };
  modes.ask_for_port = [] { return ask_for_port(std::cin, std::cerr); };
  modes.run_single_command = [](const FlashOptions& options) { FastbootCmdProxy(options).execute(); };
  modes.make_flash_job = make_flash_job;
  modes.pause = sleep_pause;
  return modes;
}

}  // namespace orvek::driver
