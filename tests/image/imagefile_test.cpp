#include "image/imagefile.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fileio.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;
using Path = std::filesystem::path;

// Writes "new" into `image` at `offset` in place, then puts its modification time back as it was.
void rewrite_keeping_times(const Path& image, std::streamoff offset) {
  const std::filesystem::file_time_type before = std::filesystem::last_write_time(image);
  std::fstream(image, std::ios::in | std::ios::out | std::ios::binary).seekp(offset) << "new";
  std::filesystem::last_write_time(image, before);
}

// Every way the open file's content can change fails the next checked read, naming the file;
// a new file renamed over the path, or the path removed, leaves the open file as it was.
TEST(ImageFile, ReadsFailOnceTheOpenFileChangedButNotWhenItsPathMovedOn) {
  struct Case {
    const char* name;
    void (*change)(const Path& image, const Path& other);
    bool changed;
  };
  const Case cases[] = {
      {"same size rewritten in place",
       [](const Path& image, const Path&) {
         std::fstream(image, std::ios::in | std::ios::out | std::ios::binary).seekp(8192) << "new";
       },
       true},
      {"rewritten, its modification time put back",
       [](const Path& image, const Path&) { rewrite_keeping_times(image, 8192); }, true},
      {"hard-linked, then rewritten with its modification time put back",
       [](const Path& image, const Path& other) {
         std::filesystem::create_hard_link(image, other.string() + ".link");
         rewrite_keeping_times(image, 8192);
       },
       true},
      {"cut short", [](const Path& image, const Path&) { std::filesystem::resize_file(image, 4096); }, true},
      {"grown", [](const Path& image, const Path&) { std::ofstream(image, std::ios::app) << "x"; }, true},
      // As a bench tool renames (base::replace_file: POSIX semantics where Windows has them;
      // where it refuses, under wine, the open file is as untouched all the same).
      {"new file renamed over it", [](const Path& image, const Path& other) { base::replace_file(other, image); },
       false},
      {"removed", [](const Path& image, const Path&) { std::filesystem::remove(image); }, false},
  };
  ScratchDir dir;
  const Bytes data = random_bytes(4 * 4096, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New files each time: a case may have left the two names linked to one file.
    std::filesystem::remove(dir / "image");
    std::filesystem::remove(dir / "other");
    write_file(dir / "image", data);
    write_file(dir / "other", random_bytes(4 * 4096, 22));
    const ImageFile file(dir / "image");
    Bytes first(4096);
    file.read_unchanged(0, first);
    c.change(dir / "image", dir / "other");
    Bytes rest(3 * 4096);
    if (c.changed) {
      try {
        file.read_unchanged(4096, rest);
        FAIL() << "no error";
      } catch (const ImageChangedError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "file " + (dir / "image").string() + " changed while it was being flashed");
      }
    } else {
      file.read_unchanged(4096, rest);
      EXPECT_EQ(rest, Bytes(data.begin() + 4096, data.end()));
    }
  }
}

// A link lost moves the change time and is no change of the content, also when the last one
// goes; a write with the modification time put back still is, in whichever order it and a
// link lost come between two reads, however close together, and every later read fails too.
TEST(ImageFile, ALinkLostIsNoChangeButAWriteNearItIs) {
  struct Case {
    const char* name;
    void (*change)(const Path& image);
    bool changed;
  };
  const Case cases[] = {
      {"a link removed", [](const Path& image) { std::filesystem::remove(image.string() + ".link"); }, false},
      {"a link removed, then the last",
       [](const Path& image) {
         std::filesystem::remove(image.string() + ".link");
         std::filesystem::remove(image);
       },
       false},
      {"a link removed, then written",
       [](const Path& image) {
         std::filesystem::remove(image.string() + ".link");
         rewrite_keeping_times(image, 3 * 4096);
       },
       true},
      {"written, then a link removed",
       [](const Path& image) {
         rewrite_keeping_times(image, 3 * 4096);
         std::filesystem::remove(image.string() + ".link");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Bytes data = random_bytes(4 * 4096, 23);
    write_file(dir / "image", data);
    std::filesystem::create_hard_link(dir / "image", dir / "image.link");
    const ImageFile file(dir / "image");
    Bytes piece(4096);
    file.read_unchanged(0, piece);
    c.change(dir / "image");
    if (c.changed) {
      EXPECT_THROW(file.read_unchanged(4096, piece), ImageChangedError);
      EXPECT_THROW(file.read_unchanged(4096, piece), ImageChangedError);
    } else {
      file.read_unchanged(4096, piece);
      EXPECT_EQ(piece, Bytes(data.begin() + 4096, data.begin() + 2 * 4096));
    }
  }
}

// Which stamp moves count as a change of the content: with the writes watched, a change time
// moved while a link was lost is excused (the watch sees a write near it); without a watch
// (Windows) nothing is excused, since a write put back behind a lost link would go unseen.
TEST(ImageFile, StampMovesThatCountAsAChange) {
  const base::FileStamp seen{4096, {100, 1}, {100, 2}, 2};
  struct Case {
    const char* name;
    void (*move)(base::FileStamp& stamp);
    bool watched_differs;
    bool unwatched_differs;
  };
  const Case cases[] = {
      {"nothing moved", [](base::FileStamp&) {}, false, false},
      {"size", [](base::FileStamp& s) { s.size = 8192; }, true, true},
      {"modification time", [](base::FileStamp& s) { s.modified.nanoseconds = 9; }, true, true},
      {"change time", [](base::FileStamp& s) { s.changed.seconds = 101; }, true, true},
      {"change time, a link gained",
       [](base::FileStamp& s) {
         s.changed.seconds = 101;
         s.links = 3;
       },
       true, true},
      {"change time, a link lost",
       [](base::FileStamp& s) {
         s.changed.seconds = 101;
         s.links = 1;
       },
       false, true},
      {"change time, the last link lost",
       [](base::FileStamp& s) {
         s.changed.nanoseconds = 7;
         s.links = 0;
       },
       false, true},
      {"a link lost alone", [](base::FileStamp& s) { s.links = 1; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FileStamp now = seen;
    c.move(now);
    EXPECT_EQ(content_may_differ(seen, now, true), c.watched_differs);
    EXPECT_EQ(content_may_differ(seen, now, false), c.unwatched_differs);
  }
}

// The file system's holes as data runs: each run starts where data does and ends at the
// next hole; a file system without holes reports everything as data, which is never wrong.
TEST(ImageFile, DataRunsEndAtTheHolesOfTheFile) {
  constexpr std::uint64_t MIB = 1 << 20;
  ScratchDir dir;
  write_file_with_holes(dir / "image", 8 * MIB, {{MIB, random_bytes(MIB, 1)}, {5 * MIB + 100, {7}}}, false);
#ifdef _WIN32
  const ImageFile file(dir / "image");
  if (file.data_run_from(0).start == 0) GTEST_SKIP() << "the file system reports no holes (wine's does not)";
#else
  struct stat status {};
  ASSERT_EQ(::stat((dir / "image").c_str(), &status), 0);
  if (static_cast<std::uint64_t>(status.st_blocks) * 512 >= 8 * MIB) GTEST_SKIP() << "the file system keeps no holes";
  const ImageFile file(dir / "image");
#endif
  struct Case {
    std::uint64_t from;
    ImageFile::DataRun run;
  };
  // Holes are whole blocks of the file system (4 KiB here): the byte at 5 MiB + 100 makes
  // its block data.
  const Case cases[] = {
      {0, {MIB, 2 * MIB}},
      {MIB + 7, {MIB + 7, 2 * MIB}},
      {2 * MIB, {5 * MIB, 5 * MIB + 4096}},
      {5 * MIB + 4096, {8 * MIB, 8 * MIB}},
      {8 * MIB, {8 * MIB, 8 * MIB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const ImageFile::DataRun run = file.data_run_from(c.from);
    EXPECT_EQ(run.start, c.run.start);
    EXPECT_EQ(run.end, c.run.end);
  }
}

}  // namespace
}  // namespace orvek::image
