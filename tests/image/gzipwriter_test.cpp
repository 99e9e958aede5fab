/*
 * Compresses data through compress() and compress_file_range(), then takes the resulting stream
 * apart again with parse_members() and checks it against zlib, the gzip program or a second
 * compression. The local helper compressed() drains a piece into one byte vector, so the tests can
 * look at sizes and bytes without handling the piece. Size tests compare two compressions of the
 * same data, or allow a small margin, rather than pin exact byte counts. The file range tests take
 * compress() on the same bytes in memory as their reference, so they rely on the memory tests for
 * correctness.
 */
#include "image/gzipwriter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "gzipmember.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

// Reads the piece to its end before asking for its size, so size() has to give the total length
// and not what is left to read. The check does not stop the test: the bytes come back even when
// the sizes differ.
Bytes compressed(const Bytes& data, int level, int threads = 1, std::uint64_t blocksize = DEFAULT_COMPRESS_BLOCK_SIZE) {
  auto piece = compress(data, level, threads, blocksize);
  Bytes bytes = read_all(*piece, 65536);
  EXPECT_EQ(bytes.size(), piece->size());
  return bytes;
}

TEST(Compress, AbcAtLevelSixIsA33ByteMember) {
  // The member carries the time of its compression in whole seconds. The clock is read on both
  // sides of the call, and the bounds below include equality because all three readings can fall
  // within one second.
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  const Bytes member = compressed({'a', 'b', 'c'}, 6, 8);
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(member.size(), 33u);
  // Bytes 4 to 7 are copied from the result because they hold the time, which is checked
  // separately below. The header takes 20 bytes: 10 fixed ones, the extra field's length of 8, and
  // a subfield of 4 bytes whose value 0x21 = 33 is the size of the whole member. Five bytes of
  // deflate data follow, then the CRC and the length 3, each 4 bytes little-endian: 20 + 5 + 8 =
  // 33.
  const Bytes expected = {0x1F, 0x8B, 0x08, 0x04, member[4], member[5], member[6], member[7], 0x02, 0xFF, 0x08,
                          0x00, 0x49, 0x47, 0x04, 0x00,      0x21,      0x00,      0x00,      0x00, 0x4B, 0x4C,
                          0x4A, 0x06, 0x00, 0xC2, 0x41,      0x24,      0x35,      0x03,      0x00, 0x00, 0x00};
  EXPECT_EQ(member, expected);
  EXPECT_GE(load_le32(member, 4), before);
  EXPECT_LE(load_le32(member, 4), after);
}

TEST(Compress, EveryMemberHoldsItsSizeCrcAndLength) {
  struct Case {
    const char* name;
    Bytes data;
    int level;
    int threads;
    std::uint64_t blocksize;
    std::size_t members;
  };
  // These are 1048576 + 524288 + 524288 + 377777 = 2474929 bytes. Split at 1 MiB they give two
  // full members and a last one of 377777 bytes, hence the 3 expected in the table; a block size
  // equal to the data must not add an empty member.
  const Bytes mixed =
      concat({text_bytes(1 << 20, 1), Bytes(1 << 19, 0), random_bytes(1 << 19, 2), text_bytes(377777, 3)});
  const Case cases[] = {
      {"empty", {}, 2, 8, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"small text, one thread", text_bytes(100000, 4), 2, 1, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"mixed, one thread", mixed, 2, 1, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"mixed, two threads", mixed, 2, 2, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"mixed, five threads, level 9", mixed, 9, 5, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"mixed, level 0", mixed, 0, 2, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"mixed, default level", mixed, -1, 2, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"random only, stored blocks joined", random_bytes(5 << 20, 5), 1, 3, DEFAULT_COMPRESS_BLOCK_SIZE, 1},
      {"members of 1 MiB", mixed, 2, 2, 1 << 20, 3},
      {"blocksize equal to the data", mixed, 2, 2, mixed.size(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = compressed(c.data, c.level, c.threads, c.blocksize);
    const std::vector<GzipMember> members = parse_members(stream);
    // This has to stop the test on a mismatch: with more members than expected, the start computed
    // below could lie past the end of the data. Empty input still gives one member, holding
    // nothing.
    ASSERT_EQ(members.size(), c.members);
    Bytes rebuilt;
    for (std::size_t i = 0; i < members.size(); ++i) {
      SCOPED_TRACE(i);
      const GzipMember& m = members[i];
      // Members cover consecutive stretches of blocksize bytes and the last one is cut at the end
      // of the data. For members of 1 MiB, the third starts at 2097152 and its end is clamped from
      // 3145728 to 2474929.
      const std::size_t from = i * c.blocksize;
      const Bytes part(
          c.data.begin() + static_cast<std::ptrdiff_t>(from),
          c.data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.data.size(), from + c.blocksize)));
      EXPECT_EQ(m.fixed_header, EXPECTED_FIXED_HEADER);
      // The 28 is the 20-byte header plus the 8-byte trailer; the size read from the header has to
      // count both.
      EXPECT_EQ(m.member_size, 28 + m.deflate.size());
      EXPECT_EQ(m.isize, part.size());
      EXPECT_EQ(m.crc, crc_of(part));
      EXPECT_TRUE(zlib_inflate(m.deflate) == part);
    }
  }
}

TEST(Compress, GzipAcceptsEveryMember) {
  ORVEK_SKIP_WITHOUT_PEERS();
  ScratchDir dir;
  const Bytes data = concat({text_bytes(2500000, 6), Bytes(1500000, 0), random_bytes(1200000, 7)});
  // The data is 5200000 bytes: one member at the default block size, and at 2000000 three members
  // of 2000000, 2000000 and 1200000 bytes. The gzip program must take such members in a row as one
  // file and unpack them to the joined data.
  for (std::uint64_t blocksize : {std::uint64_t{DEFAULT_COMPRESS_BLOCK_SIZE}, std::uint64_t{2000000}}) {
    SCOPED_TRACE(blocksize);
    write_file(dir / "chunk.gz", compressed(data, 2, 4, blocksize));
    EXPECT_EQ(run_command("gzip -t " + (dir / "chunk.gz").string() + " 2>&1"), 0);
    std::string unpacked;
    EXPECT_EQ(run_command("zcat " + (dir / "chunk.gz").string(), &unpacked), 0);
    EXPECT_TRUE(Bytes(unpacked.begin(), unpacked.end()) == data);
  }
}

// The strict lower bound shows that the work really was split: were the thread count ignored, both
// sizes would be equal. The upper bound keeps the cost of the joins below 1%.
TEST(Compress, SplittingAcrossThreadsCostsAlmostNoSize) {
  const Bytes data = text_bytes(4 << 20, 8);
  const std::size_t one = compressed(data, 2, 1).size();
  const std::size_t four = compressed(data, 2, 4).size();
  EXPECT_GT(four, one);  // the joins are there
  EXPECT_LT(static_cast<double>(four), static_cast<double>(one) * 1.01);
}

TEST(Compress, LevelTwoStaysWithinThreePercentOfZlibsSize) {
  // Level 2 runs the fast compressor at a lower level of its own; its output must stay
  // within 3% of what zlib gives at level 2.
  const Bytes data =
      concat({text_bytes(3 << 20, 21), Bytes(1 << 20, 0), random_bytes(256 << 10, 22), text_bytes(1 << 20, 23)});
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const auto members = parse_members(compressed(data, 2, threads));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_TRUE(zlib_inflate(members[0].deflate) == data);
    EXPECT_LE(static_cast<double>(members[0].deflate.size()), static_cast<double>(zlib_deflate(data, 2).size()) * 1.03);
  }
}

TEST(Compress, RunsOfWholeZeroBlocksCostAlmostNothingAndInflateBack) {
  const Bytes zeros(1 << 20, 0);
  struct Case {
    const char* name;
    std::vector<Bytes> parts;  // data and zero runs, in order
  };
  const Case cases[] = {
      {"zeros between data, data last", {text_bytes(300000, 31), zeros, zeros, zeros, random_bytes(200000, 32)}},
      {"zeros last", {text_bytes(200000, 33), zeros, zeros}},
      {"zeros first", {zeros, zeros, text_bytes(300000, 34)}},
      {"zeros only", {zeros, zeros, zeros, zeros}},
      {"a zero block not on a block boundary", {text_bytes(100, 35), zeros, text_bytes(100, 36)}},
  };
  for (const auto& c : cases) {
    Bytes data, without_zeros;
    for (const Bytes& part : c.parts) {
      data.insert(data.end(), part.begin(), part.end());
      if (part != zeros) without_zeros.insert(without_zeros.end(), part.begin(), part.end());
    }
    // Only parts equal to the whole 1 MiB zero block are left out of without_zeros, so the
    // difference is an exact multiple of 1 MiB. The first case has three such parts and gives 3.
    const std::size_t zero_mib = (data.size() - without_zeros.size()) >> 20;
    for (const int level : {2, 9}) {
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level) + ", threads " + std::to_string(threads));
        const auto members = parse_members(compressed(data, level, threads));
        ASSERT_EQ(members.size(), 1u);
        EXPECT_TRUE(zlib_inflate(members[0].deflate) == data);
        EXPECT_EQ(members[0].crc, crc_of(data));
        // The allowance is 4096 bytes for each MiB of zeros on top of what the other data costs
        // alone, so 12288 bytes in the first case. With zeros only, the reference is the member of
        // empty input and the allowance is 16384.
        EXPECT_LE(members[0].deflate.size(), compressed(without_zeros, level, threads).size() + zero_mib * 4096);
      }
    }
  }
}

TEST(Compress, LevelsFollowTheCompressor) {
  const Bytes data = text_bytes(500000, 9);
  // Only the deflate data is compared, since the headers of two calls may carry different times.
  EXPECT_EQ(parse_members(compressed(data, -1)).front().deflate, parse_members(compressed(data, 6)).front().deflate);
  EXPECT_LT(compressed(data, 9).size(), compressed(data, 1).size());
  for (int level : {-2, 10, 12}) {
    SCOPED_TRACE(level);
    try {
      // The level is refused by the call itself, before there is a piece to read, and the message
      // has to name the level that was passed.
      compress(data, level);
      FAIL() << "level accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "gzip level " + std::to_string(level) + " is not supported (-1 to 9)");
    }
  }
  EXPECT_THROW(compress(data, 2, 1, 0), std::invalid_argument);
}

TEST(Compress, StopsWhenAsked) {
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on how fast the threads
  // run.
  stop.request_stop();
  EXPECT_THROW(compress(text_bytes(4 << 20, 10), 2, 2, DEFAULT_COMPRESS_BLOCK_SIZE, stop.get_token()),
               CompressionStopped);
}

// Each thread reads its own runs of the file (holes as zeros); the members must be those of
// the same bytes in memory.
TEST(CompressFileRange, GivesTheMembersOfTheSameBytesInMemory) {
  constexpr std::uint64_t MIB = 1 << 20;
  ScratchDir dir;
  const Bytes image = write_file_with_holes(
      dir / "image", 9 * MIB,
      {{0, text_bytes(MIB + 5000, 1)}, {3 * MIB + 100, random_bytes(MIB, 2)}, {6 * MIB, text_bytes(2 * MIB, 3)}},
      false);
  const ImageFile file(dir / "image");
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    int level;
    int threads;
    std::uint64_t blocksize;
  };
  // The second range starts 77 bytes before 1 MiB, inside the first data run, and ends 74 bytes
  // before 6 MiB, inside a hole; its 2 MiB blocks give members of 2 MiB, 2 MiB and 1 MiB + 3. The
  // third lies wholly in a hole. The last starts in the final 100 bytes of the second run and ends
  // in the hole after the third.
  const Case cases[] = {
      {0, 9 * MIB, 2, 3, DEFAULT_COMPRESS_BLOCK_SIZE},
      {MIB - 77, 5 * MIB + 3, 2, 2, 2 * MIB},
      {2 * MIB, 1000, 6, 2, DEFAULT_COMPRESS_BLOCK_SIZE},
      {4 * MIB, 5 * MIB, 1, 1, DEFAULT_COMPRESS_BLOCK_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    const Bytes bytes(image.begin() + static_cast<std::ptrdiff_t>(c.offset),
                      image.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length));
    const auto from_file =
        parse_members(read_all(*compress_file_range(file, c.offset, c.length, c.level, c.threads, c.blocksize)));
    const auto from_memory = parse_members(read_all(*compress(bytes, c.level, c.threads, c.blocksize)));
    ASSERT_EQ(from_file.size(), from_memory.size());
    for (std::size_t i = 0; i < from_file.size(); ++i) {
      EXPECT_EQ(from_file[i].deflate, from_memory[i].deflate);
      EXPECT_EQ(from_file[i].crc, from_memory[i].crc);
      EXPECT_EQ(from_file[i].isize, from_memory[i].isize);
    }
  }
}

TEST(CompressFileRange, FileCutShortAfterItWasOpenedFails) {
  ScratchDir dir;
  write_file(dir / "image", text_bytes(4 << 20, 4));
  const ImageFile file(dir / "image");
  // The range fitted the file when it was opened, so the failure has to come from reading past the
  // new end at 1 MiB, and not pass the lost bytes off as zeros.
  std::filesystem::resize_file(dir / "image", 1 << 20);
  EXPECT_THROW(compress_file_range(file, 0, 4 << 20, 2, 2, DEFAULT_COMPRESS_BLOCK_SIZE), ImageChangedError);
}

// Anything kept compressed for later is keyed on this text: it must tell the libraries of a
// level apart, and name the same for the default level as for 6.
TEST(DeflateEngineIdentity, NamesTheLibrariesOfALevel) {
  EXPECT_EQ(deflate_engine_identity(-1), deflate_engine_identity(6));
  EXPECT_NE(deflate_engine_identity(2), deflate_engine_identity(6));
  EXPECT_NE(deflate_engine_identity(2), deflate_engine_identity(3));
  // The space after the name requires more text to follow it, while the check for level 9 searches
  // without the space and so rules the name out wherever it stands.
  EXPECT_NE(deflate_engine_identity(2).find("isa-l "), std::string::npos);
  EXPECT_EQ(deflate_engine_identity(9).find("isa-l"), std::string::npos);
  EXPECT_THROW(deflate_engine_identity(10), std::invalid_argument);
}

}  // namespace
}  // namespace orvek::image
