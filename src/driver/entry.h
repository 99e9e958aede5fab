// The entry point of the flash server: the command line, the choice of one run mode, and
// the exit status.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/modes.h"

namespace orvek::driver {

inline constexpr int EXIT_BAD_COMMAND_LINE = 2;
// No "-port" and the port prompt got no answer (standard input ended).
inline constexpr int EXIT_NO_PORT_CHOSEN = 1;
inline constexpr std::chrono::milliseconds JOB_CLOSE_PAUSE{1000};
inline constexpr const char* SIMULATION_LINE = "模拟刷机模式";
inline constexpr const char* FLASH_OVER_LINE = "<-------------flash over ---------------->";

// Parses `args` (without the program name) and runs the one mode they choose, in this
// order: help; --version; --list; --force with -port; (settings are filled) --dump with -path; -cmd;
// the flash job. Writes the process's output to `out` and `err` and gives the exit status:
// 0 for help, for the version and for every mode but the flash job, 0 or 1 for the flash job (flashed or
// not), EXIT_BAD_COMMAND_LINE for a refused command line or port text, and
// EXIT_NO_PORT_CHOSEN when the port prompt got no answer, and EXIT_MODE_UNAVAILABLE for a
// mode this build does not have. Writes the global `settings`.
// Failures inside a mode pass through.
int run_entry(const std::vector<std::string>& args, std::string_view prog, const ModeTable& modes, std::ostream& out,
              std::ostream& err);

// The process's main: makes standard output fully buffered (console lines flush themselves)
// and runs run_entry with default_modes() on the real standard streams.
int main_entry(int argc, char** argv);

}  // namespace orvek::driver
