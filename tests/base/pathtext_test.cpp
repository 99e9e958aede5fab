// UTF-8 texts and the paths they name: the round trip keeps every character, and a file made
// by a non-ASCII name is found again by it, by the file system calls and by a directory listing
// (on Windows a narrow name once went through the ANSI code page: "does not exist").
#include "base/pathtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "base/fileio.h"

namespace orvek::base {
namespace {

const char* const NAMES[] = {"boot.img", "boot-é.img", "固件", "Ünïcødé ✓.img", "emoji-\xF0\x9F\x93\xB1.img"};

TEST(PathText, RoundTripKeepsEveryCharacter) {
  for (const char* name : NAMES) {
    EXPECT_EQ(utf8_of_path(path_from_utf8(name)), name) << name;
    const std::string joined = std::string("固件/") + name;
    EXPECT_EQ(utf8_of_path(path_from_utf8(joined)), joined) << joined;
  }
}

TEST(PathText, FilenameOfANonAsciiPathIsItsLastComponent) {
  EXPECT_EQ(utf8_of_path(path_from_utf8("固件/boot-é.img").filename()), "boot-é.img");
  EXPECT_EQ(utf8_of_path(path_from_utf8("固件/boot-é.img").parent_path()), "固件");
}

#ifdef _WIN32
TEST(PathText, WindowsNamesAreTheUtf16OfTheText) {
  EXPECT_EQ(path_from_utf8("boot-é.img").native(), L"boot-\u00e9.img");
  EXPECT_EQ(path_from_utf8("固件").native(), L"\u56fa\u4ef6");
  EXPECT_EQ(path_from_utf8("emoji-\xF0\x9F\x93\xB1").native(), L"emoji-\U0001F4F1");
  // Invalid UTF-8 names no file by accident: it becomes U+FFFD.
  EXPECT_EQ(path_from_utf8("bad-\xFF").native(), L"bad-\ufffd");
}
#endif

TEST(PathText, FileMadeByNonAsciiNameIsFoundByIt) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("orvek-pathtext-" + std::to_string(process_id()));
  std::filesystem::remove_all(root);
  const std::filesystem::path dir = root / path_from_utf8("固件");
  std::filesystem::create_directories(dir);
  for (const char* name : NAMES) {
    const std::filesystem::path file = dir / path_from_utf8(name);
    UniqueFd fd = open_file(file, OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE);
    ASSERT_TRUE(fd.valid()) << name;
    const std::uint8_t byte = 7;
    ASSERT_EQ(write_some(fd.get(), {&byte, 1}), 1) << name;
  }
  std::size_t listed = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    const std::string name = utf8_of_path(item.path().filename());
    EXPECT_NE(std::find(std::begin(NAMES), std::end(NAMES), name), std::end(NAMES)) << name;
    ++listed;
  }
  EXPECT_EQ(listed, std::size(NAMES));
  for (const char* name : NAMES) {
    const std::filesystem::path file = path_from_utf8(utf8_of_path(dir) + "/" + name);
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_regular_file(file, error)) << name;
    EXPECT_EQ(std::filesystem::file_size(file, error), 1U) << name;
    FileInfo info;
    EXPECT_EQ(describe_path(file, info), 0) << name;
    EXPECT_EQ(info.stamp.size, 1U) << name;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace orvek::base
