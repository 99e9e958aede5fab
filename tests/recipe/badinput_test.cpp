// Whatever bytes stand in fastboot.yaml, loading and checking ends in the 20004 or the 20003
// failure: never another exception, a crash or a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/exceptions.h"
#include "recipe/schemas.h"
#include "recipe/yamlloader.h"
#include "support/scratchdir.h"

namespace orvek::recipe {
namespace {

namespace fs = std::filesystem;

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// 7919 is odd, so its multiples modulo 256 pass through every byte value once in 256 steps, 16
// rounds in 4096 bytes. The first byte is zero (0 * 7919), then come 0xEF and 0xDE; a std::string
// keeps them all, where a C string would end at once.
std::string binary_bytes() {
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919) & 0xFF);
  return bytes;
}

std::string many_keys(std::size_t count) {
  std::string yaml = "version: 1.0\nsupport: []\nactions: []\n";
  for (std::size_t i = 0; i < count; ++i) yaml += "k" + std::to_string(i) + ": v\n";
  return yaml;
}

std::string many_steps(std::size_t count) {
  std::string yaml = "version: 1.0\nsupport: []\nactions:\n";
  for (std::size_t i = 0; i < count; ++i) {
    yaml += "  - flash: {partition: p" + std::to_string(i) + ", file: f.img, timeout: {seconds: 5}}\n";
  }
  return yaml;
}

// The code of the failure, or 0 when the recipe passes.
int outcome_code(const fs::path& file) {
  // Only coded failures become a number. Another exception type leaves this function and fails the
  // test, and a coded failure of the wrong kind shows up as an unequal code.
  try {
    validate_yaml_data(load_recipe_file(file));
    return 0;
  } catch (const base::CodedException& error) {
    return error.code().code;
  }
}

TEST(RecipeBadInput, EndsInALoadOrACheckFailure) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  // The pair C0 80 is the overlong form of a zero byte, which UTF-8 forbids.
  const Case cases[] = {
      {"not YAML", "{{{ ]]] : : :\n\t- x", 20004},
      {"binary bytes", binary_bytes(), 20004},
      {"invalid UTF-8", "version: 1.0\nsupport: [\"\xC0\x80\"]\nactions: []\n", 20004},
      {"several documents", "--- 1\n--- 2\n--- 3\n", 20004},
      {"deep nesting", repeated("- ", 5000) + "x\n", 20004},
      {"deep flow nesting", repeated("{a: ", 3000) + repeated("}", 3000), 20004},
      {"a megabyte of text", repeated("abcdefgh", 128 * 1024), 20003},
      {"a megabyte of keys", many_keys(60000), 20003},
      {"alias bomb",
       [] {
         // Each list from b to k names the one before it eight times, so k stands for 8^11, about
         // 8.6 billion, texts once the aliases are expanded, out of less than a kilobyte of YAML.
         std::string y = "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
         std::string prev = "a";
         for (char c = 'b'; c <= 'k'; ++c) {
           y += std::string(1, c) + ": &" + c + " [";
           for (int k = 0; k < 8; ++k) y += (k ? ", *" : "*") + prev;
           y += "]\n";
           // Must follow the inner loop, which still needs the name of the previous list.
           prev = std::string(1, c);
         }
         return y;
       }(),
       20004},
      {"empty file", "", 20003},
      {"a scalar", "fastboot\n", 20003},
      {"many valid steps", many_steps(2000), 0},
  };
  const testing::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_code(dir.write("fastboot.yaml", c.bytes)), c.code);
  }
}

}  // namespace
}  // namespace orvek::recipe
