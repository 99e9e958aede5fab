#include "fastboot/filesource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scriptedtransport.h"

namespace orvek::fastboot {
namespace {

using testing::PatternBytes;

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = std::filesystem::temp_directory_path() /
                ("orvek-filesource-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::filesystem::path WriteFile(const std::string& bytes) {
    const std::filesystem::path path = directory / "image";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path directory;
};

// Takes `length` bytes by view when `lend`, else by read; returns what came.
std::string Take(FileSource& source, std::size_t length, bool lend) {
  if (lend) {
    const auto bytes = source.view(length);
    if (!bytes) return "<not lent>";
    return std::string(bytes->begin(), bytes->end());
  }
  std::string out(length, '\0');
  out.resize(source.read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  return out;
}

TEST_F(FileSourceTest, ViewsAndReadsInAnyMixGiveTheFileInOrder) {
  const std::string bytes = PatternBytes((40 << 20) + 5);  // past one mapped window
  const auto path = WriteFile(bytes);
  struct Step {
    std::size_t length;
    bool lend;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"views only", {{1 << 20, true}, {39 << 20, true}, {5, true}}},
      {"reads only", {{3, false}, {(40 << 20) + 2, false}}},
      {"alternating across the window's end",
       {{(32 << 20) - 7, true}, {10, false}, {20, true}, {(8 << 20) - 18, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSource source(path);
    EXPECT_EQ(source.size(), bytes.size());
    std::string got;
    for (const Step& step : c.steps) got += Take(source, step.length, step.lend);
    EXPECT_TRUE(got == bytes) << "the bytes differ";
    EXPECT_FALSE(source.view(1).has_value());
    EXPECT_EQ(Take(source, 10, false), "");
  }
}

TEST_F(FileSourceTest, ViewOfMoreThanIsLeftLendsNothingAndKeepsThePosition) {
  FileSource source(WriteFile("abcdef"));
  EXPECT_EQ(Take(source, 2, true), "ab");
  EXPECT_FALSE(source.view(5).has_value());
  EXPECT_EQ(Take(source, 10, false), "cdef");
}

TEST_F(FileSourceTest, FileCutShortWhileItIsSentFailsInsteadOfFaulting) {
  const std::string bytes = PatternBytes(3 << 20);
  const auto path = WriteFile(bytes);
  for (const bool lend : {true, false}) {
    SCOPED_TRACE(lend ? "view" : "read");
    FileSource source(path);
    EXPECT_EQ(Take(source, 1 << 20, lend), bytes.substr(0, 1 << 20));
    std::filesystem::resize_file(path, 1 << 20);
    try {
      Take(source, 1 << 20, lend);
      FAIL() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "file " + path.string() + " became shorter (1048576 bytes) while it was being read");
    }
    std::ofstream(path, std::ios::binary) << bytes;  // whole again for the next row
  }
}

TEST_F(FileSourceTest, RefusesWhatIsNotARegularFile) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string text;
  };
  const Case cases[] = {
      {"missing", directory / "absent", "[Errno 2] No such file or directory: '" + (directory / "absent").string() + "'"},
      {"directory", directory, "[Errno 21] Is a directory: '" + directory.string() + "'"},
      {"character device", "/dev/null", "[Errno 22] Invalid argument: '/dev/null'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      FileSource source(c.path);
      FAIL() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace orvek::fastboot
