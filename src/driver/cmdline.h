// The command line of the flash server: its sixteen options and "--version", their help texts, and a parser
// that reads them the way a Unix parser of single-dash long options does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvek::driver {

// What the command line said, before any mode runs. Absent values are std::nullopt.
struct CommandLine {
  bool simulate = false;
  bool debug = false;
  bool list = false;
  std::optional<std::string> path;
  std::optional<std::string> port;
  std::optional<std::string> address;
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> config;  // "-config" with no value gives an empty list
  std::optional<std::vector<std::string>> part;
  bool dump = false;
  bool reboot = false;
  bool force = false;
  bool disable_gzip = false;
  std::optional<int> gzip_level;
  std::optional<std::string> cmd;
  // "-gzip_cache_dir": the directory of the compressed chunks shared by the host's jobs.
  std::optional<std::string> gzip_cache_dir;
  // "--check": check the package of "-path" without a device and exit (0: it can run).
  bool check = false;
  // "--console": the job reports in console lines on standard output, with no feedback
  // server (refused together with "-address").
  bool console = false;
  // "--version": print the program's name and version and exit 0, before any mode.
  bool version = false;
};

// "-h" or "--help" was given: print `text` (the full help) on standard output and exit 0.
struct HelpRequest {
  std::string text;
};

// The command line is refused: print `usage` and then "<prog>: error: <reason>" on standard
// error and exit 2.
struct CommandLineError {
  std::string usage;
  std::string reason;
};

using ParseResult = std::variant<CommandLine, HelpRequest, CommandLineError>;

// Reads `args` (without the program name). Options are matched by their whole name; a value
// option takes the next argument, or the text after "=" ("-path=/pkg"). "-config" and
// "-part" take every following argument up to the next option. An argument that starts
// with "-" counts as an option unless it looks like a negative number or holds a space.
// A repeated option keeps its last value. `prog` names the program in usage and errors.
ParseResult parse_command_line(const std::vector<std::string>& args, std::string_view prog);

// "usage: <prog> [-h] [--simulate] ..." wrapped into lines, with a final line break.
std::string usage_text(std::string_view prog);

// The usage, the description "Orvek Flasher Server Process ." and one line per option in
// order, each help text as written with "%(default)s" replaced by the default ("None").
std::string help_text(std::string_view prog);

}  // namespace orvek::driver
