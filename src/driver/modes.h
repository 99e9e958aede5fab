// The run modes that the entry point chooses between, gathered in one table so that the
// entry point's order can be tested with recording modes, and so that each mode is plugged
// in at one place (default_modes) when it is built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "driver/banner.h"
#include "driver/flashoptions.h"
#include "driver/packagecheck.h"

namespace orvek::driver {

// How a job ended. A simulated job never reports success: it ends with the over line and
// status 1 when it completed, at once with status 1 when it failed.
enum class JobOutcome { success, fail, simulated, simulated_failure };

// A flash job as the entry point drives it: try_run once, then close.
class FlashJob {
 public:
  virtual ~FlashJob() = default;
  // Runs the whole job; gives JobOutcome::success only when the device was flashed.
  virtual JobOutcome try_run() = 0;
  // Releases the device and the feedback channel; called once after try_run.
  virtual void close() = 0;
};

// Raised by a mode that this build does not have yet. The entry point reports it on
// standard error and exits with EXIT_MODE_UNAVAILABLE.
class ModeUnavailable : public std::runtime_error {
 public:
  explicit ModeUnavailable(const std::string& mode)
      : std::runtime_error(mode + " is not available in this build yet") {}
};

inline constexpr int EXIT_MODE_UNAVAILABLE = 3;

struct ModeTable {
  // "--list": prints the fastboot devices.
  std::function<void()> dump_all_fastboot_device;
  // "--force" with "-port": switches the device at the port text, exactly as given.
  std::function<void(const std::string& port_text)> force_set_flash_mode;
  // "--dump" with "-path": prints the flashable files of the directory.
  std::function<void(const std::string& flash_dir)> dump_flash_file;
  // No "-port": asks on the terminal and gives the chosen port text, or nothing when the
  // terminal gave no answer.
  std::function<std::optional<std::string>()> ask_for_port;
  // "--check": checks the package without a device; true when it can run.
  std::function<bool(const PackageCheckOptions& options)> check_package;
  // "-cmd": runs the one fastboot command.
  std::function<void(const FlashOptions& options)> run_single_command;
  // The flash job on the options.
  std::function<std::unique_ptr<FlashJob>(const FlashOptions& options)> make_flash_job;
  // The banner's pause and the pause between a job's try_run and close.
  Pause pause;
};

// The modes of this build; those not built yet raise ModeUnavailable.
ModeTable default_modes();

}  // namespace orvek::driver
