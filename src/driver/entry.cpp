#include "driver/entry.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/diaglog.h"
#include "base/pathtext.h"
#include "base/portpath.h"
#include "base/processsetup.h"
#include "driver/cmdline.h"
#include "driver/config.h"
#include "driver/console.h"
#include "driver/randomstr.h"

namespace orvek::driver {

namespace {

constexpr std::size_t JOB_ID_LENGTH = 16;
constexpr std::size_t STDOUT_BUFFER_BYTES = 64 * 1024;

std::string current_dir_with_slashes() {
  std::string dir = base::utf8_of_path(std::filesystem::current_path());
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return dir;
}

// An option passed as an empty string counts as not given.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// FlashServer reads settings.simulate while it runs, so this has to happen before a job starts. An
// absent or empty cache directory leaves the earlier value in place.
void fill_settings(const CommandLine& line) {
  settings.simulate = line.simulate;
  settings.debug = line.debug;
  settings.disable_gzip = line.disable_gzip;
  settings.gzip_level = line.gzip_level;
  if (given(line.gzip_cache_dir)) settings.gzip_cache_dir = line.gzip_cache_dir;
}

FlashOptions build_options(const CommandLine& line, std::string flash_dir, std::string job_id,
                           base::PortPath port_path) {
  FlashOptions options;
  options.flashFilePath = std::move(flash_dir);
  options.flashUUid = std::move(job_id);
  options.flashConfig = line.config;
  options.tcpAddress = line.address;
  options.flashSerial = std::nullopt;
  options.flashPortPath = std::move(port_path);
  options.flashPartitionFiles = line.part;
  options.rebootAfter = line.reboot;
  options.cmd = line.cmd;
  options.console = line.console;
  return options;
}

int run_flash_job(const FlashOptions& options, const ModeTable& modes, std::ostream& out) {
  std::unique_ptr<FlashJob> job = modes.make_flash_job(options);
  const JobOutcome outcome = job->try_run();
  if (outcome == JobOutcome::simulated_failure) {
    // Ends at once, without the pause and the over line of a job that ran to its end. The
    // feedback client still delivers what it has queued as the job closes.
    job->close();
    return 1;
  }
  // The over line follows close() because closing may still print undelivered reports as console
  // lines, and those belong before it.
  modes.pause(JOB_CLOSE_PAUSE);
  job->close();
  out << FLASH_OVER_LINE << "\n";
  // A simulation that ran to its end also gives 1, since nothing was flashed.
  return outcome == JobOutcome::success ? 0 : 1;
}

// The modes that run once the command line has been read, in their order.
int run_modes(const CommandLine& line, std::string_view prog, const ModeTable& modes, std::ostream& out,
              std::ostream& err) {
  if (line.version) {
    out << PROGRAM_NAME << " " << PROGRAM_VERSION << "\n" << std::flush;
    return 0;
  }
  if (line.list) {
    modes.dump_all_fastboot_device();
    return 0;
  }
  if (line.force && given(line.port)) {
    modes.force_set_flash_mode(*line.port);
    return 0;
  }
  fill_settings(line);
  if (settings.simulate) out << SIMULATION_LINE << "\n";
  if (line.dump && given(line.path)) {
    modes.dump_flash_file(*line.path);
    return 0;
  }
  std::string flash_dir = line.path ? *line.path : current_dir_with_slashes();
  if (line.check) return modes.check_package(PackageCheckOptions{flash_dir, line.config, line.part}) ? 0 : 1;
  if (!line.cmd) show_logo(out, modes.pause);
  const std::optional<std::string> asked = line.port ? line.port : modes.ask_for_port();
  if (!asked) return EXIT_NO_PORT_CHOSEN;
  const std::string& port_text = *asked;
  std::string job_id = line.id ? *line.id : get_random_str(JOB_ID_LENGTH);
  auto port_path = base::read_port_path(port_text, base::PORT_TEXT_SEPARATORS);
  if (!port_path) {
    err << prog << ": error: the port '" << port_text
        << "' is not a USB port path (whole numbers joined by \"-\", such as 1-2-4)\n";
    return EXIT_BAD_COMMAND_LINE;
  }
  const FlashOptions options = build_options(line, std::move(flash_dir), std::move(job_id), std::move(*port_path));
  if (given(line.cmd)) {
    modes.run_single_command(options);
    return 0;
  }
  return run_flash_job(options, modes, out);
}

}  // namespace

int run_entry(const std::vector<std::string>& args, std::string_view prog, const ModeTable& modes, std::ostream& out,
              std::ostream& err) {
  const ParseResult parsed = parse_command_line(args, prog);
  if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
    out << help->text << std::flush;
    return 0;
  }
  if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
    err << error->usage << prog << ": error: " << error->reason << "\n" << std::flush;
    return EXIT_BAD_COMMAND_LINE;
  }
  try {
    return run_modes(std::get<CommandLine>(parsed), prog, modes, out, err);
  } catch (const ModeUnavailable& unavailable) {
    // Standard output is fully buffered, so it is flushed first to keep its earlier text ahead of
    // the error.
    out << std::flush;
    err << prog << ": " << unavailable.what() << "\n" << std::flush;
    return EXIT_MODE_UNAVAILABLE;
  }
}

int main_entry(int argc, char** argv) {
  // Our texts are UTF-8 already and go out as bytes, whatever the locale. Fully buffered:
  // the console lines, the progress bar and the banner flush themselves.
  base::use_binary_standard_streams();
  std::setvbuf(stdout, nullptr, _IOFBF, STDOUT_BUFFER_BYTES);
  base::set_diagnostic_sink(write_diagnostic_line);
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const std::string prog = base::program_name(argc > 0 ? argv[0] : nullptr, "orvek-flasher");
  return run_entry(args, prog, default_modes(), std::cout, std::cerr);
}

}  // namespace orvek::driver
