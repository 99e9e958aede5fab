#include "image/gzipparse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "gzipmember.h"
#include "image/gzipwriter.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

constexpr std::uint64_t CHUNK = 1 << 20;

// Sets the process-wide level override for one test and restores it.
struct Series {
  std::vector<Bytes> items;
  std::vector<std::uint64_t> raw_sizes;
  std::string out;
};

Series take_all(const std::filesystem::path& path, std::uint64_t chunk, int level) {
  Series result;
  std::ostringstream out;
  {
    auto series = split_flash_zip_to_gzip(path, chunk, level, out);
    while (auto piece = series->next()) {
      result.items.push_back(read_all(*piece->data));
      EXPECT_EQ(result.items.back().size(), piece->data->size());
      result.raw_sizes.push_back(piece->raw_size);
    }
  }
  result.out = out.str();
  return result;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits up to ten seconds for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(GzipChunks, TwoAndAHalfChunksGiveThreeMembersThenTheEnd) {
  ScratchDir dir;
  const Bytes image = concat({text_bytes(CHUNK, 1), Bytes(CHUNK / 2, 0), random_bytes(CHUNK, 2)});
  write_file(dir / "image", image);
  Series series = take_all(dir / "image", CHUNK, 2);
  EXPECT_EQ(series.raw_sizes, (std::vector<std::uint64_t>{CHUNK, CHUNK, CHUNK / 2}));
  ASSERT_EQ(series.items.size(), 3u);
  Bytes all;
  for (std::size_t i = 0; i < series.items.size(); ++i) {
    SCOPED_TRACE(i);
    const auto members = parse_members(series.items[i]);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].member_size, series.items[i].size());
    EXPECT_EQ(members[0].isize, series.raw_sizes[i]);
    const Bytes chunk(image.begin() + static_cast<std::ptrdiff_t>(i * CHUNK),
                      image.begin() + static_cast<std::ptrdiff_t>(i * CHUNK + series.raw_sizes[i]));
    EXPECT_EQ(members[0].crc, crc_of(chunk));
    write_file(dir / ("item" + std::to_string(i) + ".gz"), series.items[i]);
    if (PEERS_RUN_HERE) {
      EXPECT_EQ(run_command("gzip -t " + (dir / ("item" + std::to_string(i) + ".gz")).string() + " 2>&1"), 0);
    }
    all = concat({all, series.items[i]});
  }
  write_file(dir / "all.gz", all);
  if (PEERS_RUN_HERE) {
    std::string unpacked;
    EXPECT_EQ(run_command("zcat " + (dir / "all.gz").string(), &unpacked), 0);
    EXPECT_TRUE(Bytes(unpacked.begin(), unpacked.end()) == image);
  }
  // Every chunk was ready before the slow reader here took it, or not: either way the
  // lines name the level first and then one cache count per chunk.
  EXPECT_EQ(series.out.rfind("use gzip level: 2\n", 0), 0u) << series.out;
  EXPECT_EQ(std::count(series.out.begin(), series.out.end(), '\n'), 4);
}

// Checks that `series` is the members of `image`, in order, each on its own within `limit`
// bytes and telling its raw size, and that gzip itself unpacks them, one by one and joined.
void expect_members_of(const Series& series, const Bytes& image, std::uint64_t limit, const ScratchDir& dir) {
  Bytes all;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < series.items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_LE(series.items[i].size(), limit);
    const auto members = parse_members(series.items[i]);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].isize, series.raw_sizes[i]);
    ASSERT_LE(offset + series.raw_sizes[i], image.size());
    const Bytes part(image.begin() + static_cast<std::ptrdiff_t>(offset),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + series.raw_sizes[i]));
    EXPECT_EQ(members[0].crc, crc_of(part));
    offset += series.raw_sizes[i];
    all = concat({all, series.items[i]});
  }
  EXPECT_EQ(offset, image.size());
  write_file(dir / "all.gz", all);
  if (!PEERS_RUN_HERE) return;
  EXPECT_EQ(run_command("gzip -t " + (dir / "all.gz").string() + " 2>&1"), 0);
  std::string unpacked;
  EXPECT_EQ(run_command("zcat " + (dir / "all.gz").string(), &unpacked), 0);
  EXPECT_TRUE(Bytes(unpacked.begin(), unpacked.end()) == image);
}

TEST(GzipChunks, ChunksThatDoNotCompressAreHalvedSoEveryMemberFitsTheBuffer) {
  // Random bytes come out of deflate a little longer than they went in: a random chunk of
  // the buffer's size goes as two halves, while the text chunk stays one member, the same
  // member as without the halving, and the short random tail fits as it is.
  ScratchDir dir;
  constexpr std::uint64_t BUFFER = 65536;
  const Bytes text = text_bytes(BUFFER, 8);
  const Bytes image = concat({random_bytes(2 * BUFFER, 9), text, random_bytes(BUFFER / 2 + 3, 10)});
  write_file(dir / "image", image);
  for (const int level : {1, 2, 9, -1}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Series series = take_all(dir / "image", BUFFER, level);
    const std::uint64_t half = BUFFER / 2;
    EXPECT_EQ(series.raw_sizes, (std::vector<std::uint64_t>{half, half, half, half, BUFFER, half + 3}));
    expect_members_of(series, image, BUFFER, dir);
    ASSERT_EQ(series.items.size(), 6u);
    EXPECT_EQ(parse_members(series.items[4]).at(0).deflate,
              parse_members(read_all(*compress(text, level, 1))).at(0).deflate);
    // One cache count per piece, whatever the count was when it was put.
    const std::regex lines("use gzip level: " + std::to_string(level) + "\n(gzip cache:  [123]\n){6}");
    EXPECT_TRUE(std::regex_match(series.out, lines)) << series.out;
  }
}

TEST(GzipChunks, ATinyBufferHalvesAgainUntilTheMembersFit) {
  // A member costs 28 bytes besides its data: in a buffer of 40 bytes a random chunk is
  // halved at least twice before its parts fit.
  ScratchDir dir;
  const Bytes image = random_bytes(100, 11);
  write_file(dir / "image", image);
  Series series = take_all(dir / "image", 40, 2);
  // 20 random bytes need at least 20 bytes of deflate data: every part was halved twice.
  EXPECT_GE(series.items.size(), 10u);
  for (const auto raw : series.raw_sizes) EXPECT_LE(raw, 10u);
  expect_members_of(series, image, 40, dir);
}

TEST(GzipChunks, ABufferTooSmallForAnyMemberEndsTheSeriesAtTheCaller) {
  ScratchDir dir;
  for (const auto& [name, image] : {std::pair{"zeros", Bytes(100, 0)}, std::pair{"random", random_bytes(100, 12)}}) {
    SCOPED_TRACE(name);
    write_file(dir / "image", image);
    std::ostringstream out;
    auto series = split_flash_zip_to_gzip(dir / "image", 30, 2, out);
    try {
      series->next();
      FAIL() << "no failure";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), "a gzip member of one byte takes 31 bytes, more than the download buffer of 30");
    }
    EXPECT_FALSE(series->next().has_value());
    EXPECT_EQ(out.str(), "use gzip level: 2\n");
  }
}

TEST(GzipChunks, EmptyFileGivesNoItem) {
  ScratchDir dir;
  write_file(dir / "image", {});
  Series series = take_all(dir / "image", CHUNK, 2);
  EXPECT_TRUE(series.items.empty());
  EXPECT_EQ(series.out, "use gzip level: 2\n");
}

// The chunks are compressed at the level given (the job's "-gzip_level" replaces a step's
// level above this layer); level 0 sends each chunk as it is.
TEST(GzipChunks, ChunksAreCompressedAtTheLevelGiven) {
  ScratchDir dir;
  const Bytes image = text_bytes(CHUNK + 1000, 3);
  write_file(dir / "image", image);
  const Bytes first(image.begin(), image.begin() + CHUNK);
  for (const int level : {2, 9, 0, -1}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Series series = take_all(dir / "image", CHUNK, level);
    EXPECT_EQ(series.out.substr(0, series.out.find('\n')), "use gzip level: " + std::to_string(level));
    ASSERT_EQ(series.items.size(), 2u);
    if (level == 0) {
      EXPECT_TRUE(series.items[0] == first);
      EXPECT_EQ(series.items[1].size(), 1000u);
      continue;
    }
    // A chunk of 1 MiB is compressed in one run, so its deflate stream is that of the level.
    const Bytes expected = read_all(*compress(first, level, 1));
    EXPECT_EQ(parse_members(series.items[0]).at(0).deflate, parse_members(expected).at(0).deflate);
  }
}

TEST(GzipChunks, ProducerWaitsWithThreeChunksQueued) {
  // The reader takes an item only when three are waiting: the producer, a fourth ready,
  // waits for room each time, and every count it prints from then on is 3.
  ScratchDir dir;
  write_file(dir / "image", text_bytes(6 * 65536, 4));
  CompressDataQueue queue;
  std::ostringstream out;
  std::jthread producer(
      [&](std::stop_token stop) { split_file_to_gzip_bytesio(dir / "image", 65536, 1, queue, stop, out); });
  std::vector<std::uint64_t> raw_sizes;
  for (int taken = 0; taken < 6; ++taken) {
    if (taken < 4) {  // items 4 to 6 are put while three wait
      ASSERT_TRUE(eventually([&] { return queue.size() == 3; }));
    }
    CompressItem item = queue.take();
    ASSERT_TRUE(item.buffer) << "item " << taken;
    raw_sizes.push_back(item.raw_size);
  }
  EXPECT_TRUE(queue.take().is_end());
  producer.join();
  EXPECT_EQ(raw_sizes, std::vector<std::uint64_t>(6, 65536));
  EXPECT_EQ(out.str(),
            "use gzip level: 1\ngzip cache:  1\ngzip cache:  2\ngzip cache:  3\n"
            "gzip cache:  3\ngzip cache:  3\ngzip cache:  3\n");
}

TEST(GzipChunks, ProducerFailureEndsTheSeriesAtTheCaller) {
  ScratchDir dir;
  write_file(dir / "image", text_bytes(3 * 65536, 5));
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::filesystem::path path;
    int level;
    std::string message;
  };
  const Case cases[] = {
      {"missing file", dir / "absent", 2, "cannot open " + (dir / "absent").string() + ": No such file or directory"},
#ifdef _WIN32  // Windows refuses to open a directory as a file; POSIX opens it and refuses the read
      {"unreadable", dir / "folder", 2, "cannot open " + (dir / "folder").string() + ": Is a directory"},
#else
      {"unreadable", dir / "folder", 2, "cannot read " + (dir / "folder").string() + ": Is a directory"},
#endif
      {"level refused", dir / "image", 10, "gzip level 10 is not supported (-1 to 9)"},
      {"negative level refused", dir / "image", -3, "gzip level -3 is not supported (-1 to 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto series = split_flash_zip_to_gzip(c.path, 65536, c.level, out);
    try {
      series->next();
      FAIL() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(series->next().has_value());
  }
  std::ostringstream out;
  EXPECT_THROW(split_flash_zip_to_gzip(dir / "image", 0, 2, out), std::invalid_argument);
}

TEST(GzipChunks, AbandonedSeriesStopsItsProducerAndNeverReachesTheNext) {
  ScratchDir dir;
  const Bytes first_image = text_bytes(12 * 65536, 6);
  const Bytes second_image = random_bytes(2 * 65536 + 5, 7);
  write_file(dir / "first", first_image);
  write_file(dir / "second", second_image);
  take_all(dir / "second", 65536, 2);  // threads that live on once started are there now
  const int threads_before = thread_count();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::ostringstream out;
    auto series = split_flash_zip_to_gzip(dir / "first", 65536, 2, out);
    for (int i = 0; i < round % 3 + 1; ++i) ASSERT_TRUE(series->next().has_value());
    series.reset();
    EXPECT_EQ(thread_count(), threads_before);
  }
  Series second = take_all(dir / "second", 65536, 2);
  // Random chunks of the buffer's size do not fit as one member: each goes as two halves.
  EXPECT_EQ(second.raw_sizes, (std::vector<std::uint64_t>{32768, 32768, 32768, 32768, 5}));
  Bytes unpacked;
  for (const auto& item : second.items) {
    for (const auto& member : parse_members(item)) unpacked = concat({unpacked, zlib_inflate(member.deflate)});
  }
  EXPECT_TRUE(unpacked == second_image);
}

}  // namespace
}  // namespace orvek::image
