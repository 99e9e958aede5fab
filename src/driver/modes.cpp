#include "driver/modes.h"

namespace orvek::driver {

ModeTable default_modes() {
  ModeTable modes;
  modes.dump_all_fastboot_device = [] { throw ModeUnavailable("the device list (--list)"); };
  modes.force_set_flash_mode = [](const std::string&) {
    throw ModeUnavailable("the forced flash mode (--force)");
  };
  modes.dump_flash_file = [](const std::string&) {
    throw ModeUnavailable("the flash file dump (--dump)");
  };
  modes.ask_for_port = []() -> std::string {
    throw ModeUnavailable("the port prompt (no -port given)");
  };
  modes.run_single_command = [](const FlashOptions&) {
    throw ModeUnavailable("the single-command mode (-cmd)");
  };
  modes.make_flash_job = [](const FlashOptions&) -> std::unique_ptr<FlashJob> {
    throw ModeUnavailable("the flash job");
  };
  modes.pause = sleep_pause;
  return modes;
}

}  // namespace orvek::driver
