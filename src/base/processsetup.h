// What the entry point sets up, or asks of the system, differently per system.
// processsetup-posix.cpp and processsetup-win32.cpp implement it.
#pragma once

#include <string>

namespace orvek::base {

// Standard input, output and error carry bytes unchanged (on Windows: binary mode, no CR LF,
// no end at Ctrl-Z; a console shows UTF-8). Call before anything is read or written.
void use_binary_standard_streams();

// The program's name for usage lines: the last component of `argv0`, without ".exe" on
// Windows; `fallback` when `argv0` is null or empty.
std::string program_name(const char* argv0, const char* fallback);

// Runs the fixed command line `command` (never text from outside) and waits for it; its
// standard streams are the process's own. Its exit status, or -1 when it could not start.
// POSIX systems run it through the shell; Windows starts the program itself (CreateProcess,
// named by its full path), found in the absolute directories of PATH only (never the current
// directory or the program's own folder, which Windows would search first), and says on
// standard error when none holds it.
int run_fixed_command(const char* command);

}  // namespace orvek::base
