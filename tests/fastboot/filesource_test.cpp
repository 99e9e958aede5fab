/*
 * Checks a file reader that hands out a file's bytes in order, refuses anything but a regular file
 * when it is constructed, and fails a read once the file has changed. The tests write a real file
 * into a scratch directory, open a source on it and pull bytes through a small helper. The size
 * and state at opening are what later reads are held to, so the change tests alter the file
 * between two reads.
 */
#include "fastboot/filesource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scriptedtransport.h"
#include "support/scratchdir.h"

namespace orvek::fastboot {
namespace {

using testing::PatternBytes;

class FileSourceTest : public ::testing::Test {
 protected:
  std::filesystem::path WriteFile(const std::string& bytes) { return scratch.write("image", bytes); }

  orvek::testing::ScratchDir scratch;
  const std::filesystem::path directory = scratch.path();
};

// Makes one read call and shortens the string to the count returned, so a short read shows as a
// shorter string and the end of the file as an empty one.
std::string Take(FileSource& source, std::size_t length) {
  std::string out(length, '\0');
  out.resize(source.read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  return out;
}

TEST_F(FileSourceTest, ReadsInAnySizeGiveTheFileInOrderAndLendNothing) {
  const std::string bytes = PatternBytes((3 << 20) + 5);
  const auto path = WriteFile(bytes);
  // Each list adds up to 3 MiB + 5, for example 7 + 10 + (3 MiB - 12), so the last read ends
  // exactly at the end of the file.
  const std::vector<std::size_t> steps[] = {{1 << 20, 2 << 20, 5}, {3, (3 << 20) + 2}, {7, 10, (3 << 20) - 12}};
  for (const auto& lengths : steps) {
    SCOPED_TRACE(lengths.size());
    FileSource source(path);
    EXPECT_EQ(source.size(), bytes.size());
    std::string got;
    for (const std::size_t length : lengths) {
      // Asking for a view is refused and must not move the position, or the read that follows
      // would skip bytes.
      EXPECT_FALSE(source.view(length).has_value());
      got += Take(source, length);
    }
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(got == bytes) << "the bytes differ";
    EXPECT_EQ(Take(source, 10), "");
  }
}

// Any change after the file was opened fails the next read, naming the file: cut short (a
// mapping would have faulted), grown, or rewritten in place with bytes of the same size.
TEST_F(FileSourceTest, FileChangedWhileItIsSentFailsTheNextRead) {
  const std::string bytes = PatternBytes(3 << 20);
  struct Case {
    const char* name;
    void (*change)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"cut short", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 1 << 20); }},
      {"grown", [](const std::filesystem::path& path) { std::ofstream(path, std::ios::app) << "x"; }},
      {"rewritten in place",
       [](const std::filesystem::path& path) {
         // Changes three bytes at 2 MiB without truncating. The next read covers 1 MiB to 2 MiB,
         // so it has to fail although its own bytes and the file's size are unchanged.
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).seekp(2 << 20) << "new";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each row because the previous row damaged the file, and before the source
    // is opened so that this write does not count as a change.
    const auto path = WriteFile(bytes);
    FileSource source(path);
    EXPECT_EQ(Take(source, 1 << 20), bytes.substr(0, 1 << 20));
    c.change(path);
    try {
      Take(source, 1 << 20);
      FAIL() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "file " + path.string() + " changed while it was being flashed");
    }
  }
}

TEST_F(FileSourceTest, RefusesWhatIsNotARegularFile) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string text;
  };
  const Case cases[] = {
      {"missing", directory / "absent",
       "[Errno 2] No such file or directory: '" + (directory / "absent").string() + "'"},
      {"directory", directory, "[Errno 21] Is a directory: '" + directory.string() + "'"},
      {"character device", "/dev/null", "[Errno 22] Invalid argument: '/dev/null'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The refusal comes from the constructor, before a size or a byte can be asked for.
      FileSource source(c.path);
      FAIL() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace orvek::fastboot
