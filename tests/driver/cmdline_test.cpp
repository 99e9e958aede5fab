// Reading the command line: values, lists, switches, and every way a command line is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/cmdline.h"

namespace orvek::driver {
namespace {

using Args = std::vector<std::string>;

// Unwraps a command line that is expected to parse. ASSERT macros need a function returning void,
// so a refusal or a help request is reported with ADD_FAILURE and an empty CommandLine goes back;
// the caller's own checks then run on against absent values.
CommandLine parsed(const Args& args) {
  ParseResult result = parse_command_line(args, "orvek-flasher");
  if (auto* error = std::get_if<CommandLineError>(&result)) {
    ADD_FAILURE() << "refused: " << error->reason;
    return {};
  }
  if (std::holds_alternative<HelpRequest>(result)) {
    ADD_FAILURE() << "help requested";
    return {};
  }
  // std::get throws when the variant holds something else, so the error and help cases have to be
  // dealt with first.
  return std::get<CommandLine>(result);
}

// Passes every value option and most switches at once, to show that none swallows its neighbour:
// the -config list ends at -part, and the -part list ends at --dump. The -cmd value holds a space
// and stays one argument.
TEST(CommandLineParser, EveryOptionLandsInItsField) {
  // clang-format off
  const CommandLine line = parsed({"--simulate", "--debug", "--list", "-path", "/pkg", "-port",
                                   "1-2", "-address", "127.0.0.1:5000", "-id", "job", "-config",
                                   "a.img", "/x/a.img", "-part", "p1.json", "p2.json", "--dump",
                                   "--reboot", "--force", "--disable_gzip", "-gzip_level", "3",
                                   "-cmd", "getvar product", "-gzip_cache_dir", "/var/cache/x"});
  // clang-format on
  EXPECT_TRUE(line.simulate && line.debug && line.list && line.dump && line.reboot && line.force && line.disable_gzip);
  EXPECT_EQ(line.path, "/pkg");
  EXPECT_EQ(line.port, "1-2");
  EXPECT_EQ(line.address, "127.0.0.1:5000");
  EXPECT_EQ(line.id, "job");
  EXPECT_EQ(line.config, (std::vector<std::string>{"a.img", "/x/a.img"}));
  EXPECT_EQ(line.part, (std::vector<std::string>{"p1.json", "p2.json"}));
  EXPECT_EQ(line.gzip_level, 3);
  EXPECT_EQ(line.cmd, "getvar product");
  EXPECT_EQ(line.gzip_cache_dir, "/var/cache/x");
}

TEST(CommandLineParser, NothingGivenLeavesEverythingAbsent) {
  const CommandLine line = parsed({});
  EXPECT_FALSE(line.simulate || line.debug || line.list || line.dump || line.reboot || line.force || line.disable_gzip);
  // These fields are optionals, so each one tests false only when it was not given; an empty text
  // or an empty list would count as present.
  EXPECT_FALSE(line.path || line.port || line.address || line.id || line.config || line.part || line.gzip_level ||
               line.cmd || line.gzip_cache_dir);
}

TEST(CommandLineParser, ValueForms) {
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> config;
    std::optional<int> gzip_level;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"list stops at the next option", {"-config", "a", "b", "-path", "p"}, "p", V{"a", "b"}, {}},
      {"list with no values is empty", {"-config", "-path", "p"}, "p", V{}, {}},
      {"list at the end with no values", {"-config"}, {}, V{}, {}},
      {"equals form", {"-path=/a=b", "-config=x"}, "/a=b", V{"x"}, {}},
      {"last one wins", {"-path", "a", "-path", "b", "-config", "x", "-config", "y"}, "b", V{"y"}, {}},
      {"negative number is a value", {"-gzip_level", "-1", "-config", "-2", "-3.5"}, {}, V{"-2", "-3.5"}, -1},
      {"dash with a space is a value", {"-path", "-x y"}, "-x y", {}, {}},
      {"lone dash is a value", {"-path", "-"}, "-", {}, {}},
      {"empty text is a value", {"-path", ""}, "", {}, {}},
      {"integer forms", {"-gzip_level", " +0_9 "}, {}, {}, 9},
      {"lowest gzip level", {"-gzip_level", "-1"}, {}, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = parsed(c.args);
    EXPECT_EQ(line.path, c.path);
    EXPECT_EQ(line.config, c.config);
    EXPECT_EQ(line.gzip_level, c.gzip_level);
  }
}

TEST(CommandLineParser, RefusedCommandLines) {
  struct Case {
    Args args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"-path", "a", "extra"}, "unrecognized arguments: extra"},
      {{"--unknown", "x", "--list"}, "unrecognized arguments: --unknown x"},
      {{"-pa", "x"}, "unrecognized arguments: -pa x"},
      {{"--", "--list"}, "unrecognized arguments: --list"},
      {{"-path"}, "argument -path: expected one argument"},
      {{"-port", "--list"}, "argument -port: expected one argument"},
      {{"-id", "-config"}, "argument -id: expected one argument"},
      {{"-gzip_level", "fast"}, "argument -gzip_level: invalid int value: 'fast'"},
      {{"-gzip_level", "1.5"}, "argument -gzip_level: invalid int value: '1.5'"},
      {{"-gzip_level", "1__0"}, "argument -gzip_level: invalid int value: '1__0'"},
      {{"-gzip_level", ""}, "argument -gzip_level: invalid int value: ''"},
      {{"-gzip_level", "99999999999"}, "argument -gzip_level: invalid int value: '99999999999'"},
      {{"-gzip_level=x"}, "argument -gzip_level: invalid int value: 'x'"},
      {{"--list=yes"}, "argument --list: ignored explicit argument 'yes'"},
      {{"-gzip_level", "99"}, "argument -gzip_level: '99' is not a gzip level (-1 to 9)"},
      {{"-gzip_level", "10"}, "argument -gzip_level: '10' is not a gzip level (-1 to 9)"},
      {{"-gzip_level=-2"}, "argument -gzip_level: '-2' is not a gzip level (-1 to 9)"},
      {{"--console", "-address", "127.0.0.1:5000"}, "argument --console: not allowed with argument -address"},
      {{"--check", "-path", "pkg", "--simulate"}, "argument --check: not allowed with argument --simulate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ParseResult result = parse_command_line(c.args, "orvek-flasher");
    ASSERT_TRUE(std::holds_alternative<CommandLineError>(result));
    const auto& error = std::get<CommandLineError>(result);
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_EQ(error.usage, usage_text("orvek-flasher"));
  }
}

TEST(CommandLineParser, HelpWinsWhereverItStands) {
  // The last row shows that a help request outranks even an unrecognized argument placed before
  // it.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--list", "-h"}, Args{"--bogus", "--help"}}) {
    ParseResult result = parse_command_line(args, "prog");
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(result));
    EXPECT_EQ(std::get<HelpRequest>(result).text, help_text("prog"));
  }
}

TEST(CommandLineHelp, ListsEveryOptionInOrderWithItsText) {
  const std::string expected =
      "usage: prog [-h] [--simulate] [--debug] [--list] [-path PATH] [-port PORT]\n"
      "            [-address ADDRESS] [-id ID] [-config [CONFIG ...]]\n"
      "            [-part [PART ...]] [--dump] [--reboot] [--force] [--disable_gzip]\n"
      "            [-gzip_level GZIP_LEVEL] [-cmd CMD] [-gzip_cache_dir GZIP_CACHE_DIR]\n"
      "            [--check] [--console] [--version]\n"
      "\n"
      "Orvek Flasher Server Process .\n"
      "\n"
      "options:\n"
      "  -h, --help            show this help message and exit\n"
      "  --simulate            simulated brushing machin \n"
      "  --debug               set debug mode \n"
      "  --list                show all can use fastboot device \n"
      "  -path PATH            set flash dir  path, default: None\n"
      "  -port PORT            set fastboot port path, default: None\n"
      "  -address ADDRESS      set fastboot feedback address, default: None\n"
      "  -id ID                set flash job id, default: None\n"
      "  -config [CONFIG ...]  set flash file config, default: None\n"
      "  -part [PART ...]      set flash partition config, default: None\n"
      "  --dump                dump flash file\n"
      "  --reboot              reboot after flash over\n"
      "  --force               set force flash mode\n"
      "  --disable_gzip        disable gzip compress\n"
      "  -gzip_level GZIP_LEVEL\n"
      "                        set gzip level, default: None\n"
      "  -cmd CMD              fastboot cmd action, default: None\n"
      "  -gzip_cache_dir GZIP_CACHE_DIR\n"
      "                        set gzip chunk cache dir, default: None\n"
      "  --check               check the package of -path with no device, then exit\n"
      "  --console             report in console lines, with no feedback server\n"
      "  --version             show the program's name and version and exit\n";
  EXPECT_EQ(help_text("prog"), expected);
}

}  // namespace
}  // namespace orvek::driver
