// Both systems' path rules, tested on any system: which paths stand by themselves and where
// the last component begins (a recipe's "C:\pkg\other.img" once became "C:\pkg/C:\pkg\other.img").
#include "base/pathrules.h"

#include <gtest/gtest.h>

#include <string>

namespace orvek::base {
namespace {

struct Case {
  const char* name;
  const char* path;
  bool posix_alone;
  bool windows_alone;
  std::size_t posix_last;
  std::size_t windows_last;
};

const Case CASES[] = {
    {"relative", "images/boot.img", false, false, 7, 7},
    {"plain name", "boot.img", false, false, 0, 0},
    {"posix absolute", "/pkg/boot.img", true, true, 5, 5},
    {"drive with backslash", "C:\\pkg\\other.img", false, true, 0, 7},
    {"drive with slash", "c:/pkg/other.img", false, true, 7, 7},
    {"drive relative", "D:other.img", false, true, 0, 2},
    {"rooted on the current drive", "\\pkg\\other.img", false, true, 0, 5},
    {"share", "\\\\server\\share\\other.img", false, true, 0, 15},
    {"backslash inside a posix name", "dir/a\\b.img", false, false, 4, 6},
    {"empty", "", false, false, 0, 0},
    {"trailing separator", "pkg/", false, false, 4, 4},
    {"colon later is no drive", "ab:c", false, false, 0, 0},
};

TEST(PathRules, StandsAloneByStyle) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stands_alone(c.path, PathStyle::posix), c.posix_alone);
    EXPECT_EQ(stands_alone(c.path, PathStyle::windows), c.windows_alone);
  }
}

TEST(PathRules, LastComponentByStyle) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_component_start(c.path, PathStyle::posix), c.posix_last);
    EXPECT_EQ(last_component_start(c.path, PathStyle::windows), c.windows_last);
  }
}

// The forms a Windows program refuses, since they would not name what they seem to: a drive
// without a separator is that drive's current directory, "\\?\" takes "/" as a name's part.
TEST(PathRules, RefusedFormsByStyle) {
  struct Form {
    const char* path;
    bool refused_on_windows;
  };
  const Form forms[] = {
      {"Z:b.img", true},
      {"c:", true},
      {"C:..\\b.img", true},
      {"\\\\?\\Z:\\pkg", true},
      {"\\\\.\\COM1", true},
      {"//?/C:/pkg", true},
      {"C:\\pkg\\b.img", false},
      {"c:/pkg/b.img", false},
      {"\\\\server\\share\\b", false},
      {"\\pkg\\b.img", false},
      {"b.img", false},
      {"dir/b.img", false},
      {"ab:c", false},
      {"\\\\?x", false},
      {"", false},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(refused_path_form(f.path, PathStyle::windows).empty(), !f.refused_on_windows);
    EXPECT_EQ(refused_path_form(f.path, PathStyle::posix), "");
  }
}

TEST(PathRules, SeparatorsByStyle) {
  EXPECT_TRUE(is_path_separator('/', PathStyle::posix));
  EXPECT_FALSE(is_path_separator('\\', PathStyle::posix));
  EXPECT_TRUE(is_path_separator('/', PathStyle::windows));
  EXPECT_TRUE(is_path_separator('\\', PathStyle::windows));
  EXPECT_FALSE(is_path_separator(':', PathStyle::windows));
}

}  // namespace
}  // namespace orvek::base
