#include "image/memberinflate.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "gzipmember.h"
#include "image/gzipwriter.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

Bytes gzip_of(std::span<const std::uint8_t> data, int level = 2, int threads = 1) {
  return read_all(*compress(data, level, threads));
}

// The gzip program's member of `data`, with the file's name in its header (where the program
// cannot run, our writer's at level 9 instead).
Bytes gzip_program_member(const Bytes& data) {
  if (!PEERS_RUN_HERE) return gzip_of(data, 9);
  ScratchDir dir;
  write_file(dir / "part", data);
  std::string out;
  EXPECT_EQ(run_command("gzip -c " + (dir / "part").string(), &out), 0);
  return Bytes(out.begin(), out.end());
}

// Members made by our writer (its runs joined from two threads, at two levels) and by the
// gzip program, inflating to more than one piece of the inflater each: they hold the chunk.
// The same members against a chunk one byte other anywhere, or longer, do not.
TEST(MemberInflater, ComparesWhatTheMembersHoldWithTheChunk) {
  const Bytes chunk = concat({text_bytes(9 << 20, 1), random_bytes(8 << 20, 2), Bytes((1 << 20) + 5, 0)});
  const std::span<const std::uint8_t> all(chunk);
  const std::size_t a = 10 << 20, b = 17 << 20;
  const std::vector<std::pair<Bytes, std::uint64_t>> members = {
      {gzip_of(all.first(a), 2, 2), a},
      {gzip_program_member(Bytes(chunk.begin() + a, chunk.begin() + b)), b - a},
      {gzip_of(all.subspan(b), 9), chunk.size() - b},
  };
  // How many members pass against `other`, and whether they hold all of it.
  auto check = [&](const Bytes& other) {
    ChunkInMemory bytes(other);
    MemberInflater inflater(bytes);
    std::size_t passed = 0;
    while (passed < members.size() && inflater.add(members[passed].first, members[passed].second)) ++passed;
    return std::pair{passed, inflater.whole()};
  };
  EXPECT_EQ(check(chunk), std::pair(members.size(), true));
  auto altered = [&](std::size_t at) {
    Bytes other = chunk;
    other[at] ^= 1;
    return other;
  };
  // In each member, first and last byte of the chunk included.
  EXPECT_EQ(check(altered(0)), std::pair(std::size_t{0}, false));
  EXPECT_EQ(check(altered(a + 5)), std::pair(std::size_t{1}, false));
  EXPECT_EQ(check(altered(chunk.size() - 1)), std::pair(std::size_t{2}, false));
  EXPECT_EQ(check(concat({chunk, {0}})), std::pair(members.size(), false));
  EXPECT_EQ(check(Bytes(chunk.begin(), chunk.end() - 1)), std::pair(std::size_t{2}, false));
}

// Whatever makes a member other than one whole member of exactly its raw size refuses it.
TEST(MemberInflater, RefusesAnythingButOneWholeMemberOfItsRawSize) {
  const Bytes data = text_bytes(3 << 20, 3);
  const Bytes member = gzip_of(data);
  const std::uint64_t n = data.size();
  auto flipped = [&](std::size_t at) {
    Bytes b = member;
    b[at] ^= 1;
    return b;
  };
  std::vector<std::uint8_t> zlib_stream(compressBound(static_cast<uLong>(n)));
  uLongf zlib_length = zlib_stream.size();
  ASSERT_EQ(compress2(zlib_stream.data(), &zlib_length, data.data(), static_cast<uLong>(n), 2), Z_OK);
  zlib_stream.resize(zlib_length);
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t raw_size;
  };
  const Case cases[] = {
      {"empty", {}, n},
      {"cut in the header", Bytes(member.begin(), member.begin() + 12), n},
      {"cut in the deflate data", Bytes(member.begin(), member.begin() + member.size() / 2), n},
      {"cut in the trailer", Bytes(member.begin(), member.end() - 3), n},
      {"deflate data altered", flipped(member.size() / 2), n},
      {"wrong CRC", flipped(member.size() - 8), n},
      {"wrong ISIZE", flipped(member.size() - 4), n},
      {"a byte after the trailer", concat({member, {0}}), n},
      {"a second member after it", concat({member, member}), 2 * n},
      {"raw size a byte short", member, n - 1},
      {"raw size a byte long", member, n + 1},
      {"a zlib stream", zlib_stream, n},
      {"far more than its raw size", gzip_of(Bytes(64 << 20, 0)), 1 << 20},
  };
  // Against the bytes each member claims to hold (zeros for the last case), so that only the
  // member's form refuses it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes claimed = c.raw_size == 2 * n ? concat({data, data}) : Bytes(data.begin(), data.end());
    claimed.resize(c.raw_size, 0);
    if (c.raw_size == (1 << 20)) claimed.assign(c.raw_size, 0);
    ChunkInMemory chunk(claimed);
    MemberInflater inflater(chunk);
    EXPECT_FALSE(inflater.add(c.bytes, c.raw_size));
  }
  ChunkInMemory chunk(data);
  MemberInflater inflater(chunk);
  EXPECT_TRUE(inflater.add(member, n));
  EXPECT_TRUE(inflater.whole());
}

}  // namespace
}  // namespace orvek::image
