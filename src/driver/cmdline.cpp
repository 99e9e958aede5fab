#include "driver/cmdline.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/pathrules.h"
#include "image/gzipwriter.h"

namespace orvek::driver {

namespace {

constexpr std::string_view DESCRIPTION = "Orvek Flasher Server Process .";
constexpr std::string_view DEFAULT_PLACEHOLDER = "%(default)s";
// Every option starts out absent or off; the help shows an absent default as None.
constexpr std::string_view NO_DEFAULT = "None";
constexpr std::size_t LINE_WIDTH = 80;
constexpr std::size_t HELP_COLUMN = 24;

using Flag = bool CommandLine::*;
using Text = std::optional<std::string> CommandLine::*;
using Texts = std::optional<std::vector<std::string>> CommandLine::*;
using Integer = std::optional<int> CommandLine::*;
using Target = std::variant<Flag, Text, Texts, Integer>;

// One row serves parsing, usage and help alike, so a new option of one of the four target types
// needs only its member and its row.
struct OptionSpec {
  std::string_view name;
  Target target;
  std::string_view help;
};

// In the order the help lists them.
const OptionSpec OPTIONS[] = {
    {"--simulate", &CommandLine::simulate, "simulated brushing machin "},
    {"--debug", &CommandLine::debug, "set debug mode "},
    {"--list", &CommandLine::list, "show all can use fastboot device "},
    {"-path", &CommandLine::path, "set flash dir  path, default: %(default)s"},
    {"-port", &CommandLine::port, "set fastboot port path, default: %(default)s"},
    {"-address", &CommandLine::address, "set fastboot feedback address, default: %(default)s"},
    {"-id", &CommandLine::id, "set flash job id, default: %(default)s"},
    {"-config", &CommandLine::config, "set flash file config, default: %(default)s"},
    {"-part", &CommandLine::part, "set flash partition config, default: %(default)s"},
    {"--dump", &CommandLine::dump, "dump flash file"},
    {"--reboot", &CommandLine::reboot, "reboot after flash over"},
    {"--force", &CommandLine::force, "set force flash mode"},
    {"--disable_gzip", &CommandLine::disable_gzip, "disable gzip compress"},
    {"-gzip_level", &CommandLine::gzip_level, "set gzip level, default: %(default)s"},
    {"-cmd", &CommandLine::cmd, "fastboot cmd action, default: %(default)s"},
    {"-gzip_cache_dir", &CommandLine::gzip_cache_dir, "set gzip chunk cache dir, default: %(default)s"},
    {"--check", &CommandLine::check, "check the package of -path with no device, then exit"},
    {"--console", &CommandLine::console, "report in console lines, with no feedback server"},
    {"--version", &CommandLine::version, "show the program's name and version and exit"},
};

constexpr std::string_view HELP_SHORT = "-h";
constexpr std::string_view HELP_LONG = "--help";
constexpr std::string_view HELP_HELP = "show this help message and exit";

const OptionSpec* find_option(std::string_view name) {
  for (const auto& option : OPTIONS) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// -gzip_level gives GZIP_LEVEL. The name must hold a character other than a dash, or substr would
// get npos and throw.
std::string metavar(const OptionSpec& option) {
  std::string name(option.name.substr(option.name.find_first_not_of('-')));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// "-path PATH", "-config [CONFIG ...]", "--simulate".
std::string invocation(const OptionSpec& option) {
  const std::string name(option.name);
  if (std::holds_alternative<Flag>(option.target)) return name;
  if (std::holds_alternative<Texts>(option.target)) return name + " [" + metavar(option) + " ...]";
  return name + " " + metavar(option);
}

std::string rendered_help(std::string_view help) {
  std::string text(help);
  // The search resumes at the replacement, and the loop ends because None does not contain the
  // placeholder.
  for (auto at = text.find(DEFAULT_PLACEHOLDER); at != std::string::npos; at = text.find(DEFAULT_PLACEHOLDER, at)) {
    text.replace(at, DEFAULT_PLACEHOLDER.size(), NO_DEFAULT);
  }
  return text;
}

bool is_negative_number(std::string_view arg) {
  // -12 or -.5 or -1.5
  if (arg.size() < 2 || arg[0] != '-') return false;
  const auto body = arg.substr(1);
  const auto dot = body.find('.');
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos) return digits(body);
  // Digits may be missing before the dot but not after it: -.5 passes because all_of is true for
  // an empty part, while -5. is refused.
  return digits(body.substr(0, dot)) && dot + 1 < body.size() && digits(body.substr(dot + 1));
}

bool is_help(std::string_view arg) { return arg == HELP_SHORT || arg == HELP_LONG; }

// Whether `arg` is read as an option (known or not) rather than as a value.
bool looks_like_option(std::string_view arg) {
  // The empty string and a lone dash are values.
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (find_option(arg) || is_help(arg)) return true;
  const auto eq = arg.find('=');
  // Tested before the space rule below, so that -path=/my dir still counts as an option.
  if (eq != std::string_view::npos && find_option(arg.substr(0, eq))) return true;
  // This lets -gzip_level take -1 as a separate argument.
  if (is_negative_number(arg)) return false;
  return arg.find(' ') == std::string_view::npos;
}

// A whole number as a Unix tool reads one: blanks around it, a sign, digits with single
// underscores between them.
std::optional<int> parse_int(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  std::string digits;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An underscore is skipped only when it is neither first nor last and does not follow another
    // one. 1_0 gives 10, while _1, 1_ and 1__0 reach the digit test and are refused.
    const bool between_digits = i > 0 && i + 1 < text.size() && text[i - 1] != '_';
    if (text[i] == '_' && between_digits) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    digits += text[i];
  }
  // from_chars reads a minus but no plus, so the sign is removed above and only a minus is put
  // back. Parsing it together with the digits, instead of negating afterwards, keeps the smallest
  // int readable.
  if (negative) digits.insert(digits.begin(), '-');
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A lone plus leaves no digits; a lone minus and a number outside the int range are reported
  // through `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string single_quoted(std::string_view value) {
  std::string text = "'";
  text += value;
  return text + "'";
}

class Parser {
 public:
  Parser(const std::vector<std::string>& args, std::string_view prog) : args_(args), prog_(prog) {}

  ParseResult run() {
    while (next_ < args_.size()) {
      const std::string& arg = args_[next_++];
      if (arg == "--") {
        while (next_ < args_.size()) unrecognized_.push_back(args_[next_++]);
        break;
      }
      if (is_help(arg)) return HelpRequest{help_text(prog_)};
      if (!looks_like_option(arg)) {
        unrecognized_.push_back(arg);
        continue;
      }
      if (auto problem = take_option(arg)) return CommandLineError{usage_text(prog_), *problem};
    }
    if (result_.console && result_.address)
      return CommandLineError{usage_text(prog_), "argument --console: not allowed with argument -address"};
    // A check reads the package and talks to no device: a simulation would show nothing more.
    if (result_.check && result_.simulate)
      return CommandLineError{usage_text(prog_), "argument --check: not allowed with argument --simulate"};
    if (!unrecognized_.empty()) {
      std::string reason = "unrecognized arguments:";
      for (const auto& arg : unrecognized_) reason += " " + arg;
      return CommandLineError{usage_text(prog_), reason};
    }
    return result_;
  }

 private:
  // Reads one option and its values; gives the reason when they are refused.
  std::optional<std::string> take_option(std::string_view arg) {
    std::optional<std::string> explicit_value;
    const OptionSpec* option = find_option(arg);
    if (!option) {
      const auto eq = arg.find('=');
      if (eq != std::string_view::npos) option = find_option(arg.substr(0, eq));
      if (!option) {
        unrecognized_.emplace_back(arg);
        return std::nullopt;
      }
      explicit_value = std::string(arg.substr(eq + 1));
    }
    const std::string where = "argument " + std::string(option->name) + ": ";
    if (auto flag = std::get_if<Flag>(&option->target)) {
      if (explicit_value) return where + "ignored explicit argument " + single_quoted(*explicit_value);
      result_.** flag = true;
      return std::nullopt;
    }
    if (auto texts = std::get_if<Texts>(&option->target)) {
      result_.** texts = explicit_value ? std::vector<std::string>{*explicit_value} : take_list();
      return std::nullopt;
    }
    if (!explicit_value) {
      if (next_ >= args_.size() || looks_like_option(args_[next_])) {
        return where + "expected one argument";
      }
      explicit_value = args_[next_++];
    }
    return store_value(*option, *explicit_value, where);
  }

  // The arguments up to the next option.
  std::vector<std::string> take_list() {
    std::vector<std::string> values;
    // The argument that ends the list is left unread, so that run() handles it next.
    while (next_ < args_.size() && args_[next_] != "--" && !looks_like_option(args_[next_])) {
      values.push_back(args_[next_++]);
    }
    return values;
  }

  std::optional<std::string> store_value(const OptionSpec& option, const std::string& value, const std::string& where) {
    if (auto text = std::get_if<Text>(&option.target)) {
      if (const std::string_view why = base::refused_path_form(value); option.name == "-path" && !why.empty())
        return where + single_quoted(value) + ": " + std::string(why);
      result_.** text = value;
      return std::nullopt;
    }
    auto number = parse_int(value);
    if (!number) return where + "invalid int value: " + single_quoted(value);
    if (option.name == "-gzip_level" && (*number < image::MIN_GZIP_LEVEL || *number > image::MAX_GZIP_LEVEL))
      return where + single_quoted(value) + " is not a gzip level (" + std::to_string(image::MIN_GZIP_LEVEL) + " to " +
             std::to_string(image::MAX_GZIP_LEVEL) + ")";
    result_.*std::get<Integer>(option.target) = number;
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::string_view prog_;
  // Index of the first argument not yet consumed.
  std::size_t next_ = 0;
  std::vector<std::string> unrecognized_;
  CommandLine result_;
};

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args, std::string_view prog) {
  return Parser(args, prog).run();
}

std::string usage_text(std::string_view prog) {
  const std::string head = std::string("usage: ").append(prog) + " ";
  std::vector<std::string> parts{std::string("[").append(HELP_SHORT) + "]"};
  for (const auto& option : OPTIONS) parts.push_back(std::string("[").append(invocation(option)) + "]");
  std::string text = head;
  std::size_t line_length = head.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool first_on_line = line_length == head.size();
    if (!first_on_line && line_length + 1 + parts[i].size() > LINE_WIDTH) {
      text += '\n';
      text.append(head.size(), ' ');
      line_length = head.size();
    } else if (!first_on_line) {
      text += " ";
      ++line_length;
    }
    text += parts[i];
    line_length += parts[i].size();
  }
  return text + "\n";
}

std::string help_text(std::string_view prog) {
  std::string text = usage_text(prog) + "\n" + std::string(DESCRIPTION) + "\n\noptions:\n";
  auto line = [&text](const std::string& invoked, const std::string& help) {
    std::string row = "  " + invoked;
    // At least two blanks separate an option from its help. An invocation of 20 characters fills 2
    // + 20 + 2 = 24 columns and keeps its help beside it; one of 21 moves the help to the next
    // line.
    if (row.size() + 2 > HELP_COLUMN) {
      row += "\n" + std::string(HELP_COLUMN, ' ');
    } else {
      row.resize(HELP_COLUMN, ' ');
    }
    text += row + help + "\n";
  };
  line(std::string(HELP_SHORT) + ", " + std::string(HELP_LONG), std::string(HELP_HELP));
  for (const auto& option : OPTIONS) line(invocation(option), rendered_help(option.help));
  return text;
}

}  // namespace orvek::driver
