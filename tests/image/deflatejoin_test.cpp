/*
 * Checks that raw deflate streams made by zlib can be parsed for their last block and then
 * reopened so that another stream may follow. One test compares the reported bit positions with
 * known ones, another joins streams and inflates the result, and the last feeds in streams that
 * must be refused. The joins are plain byte concatenation, so an unfinished edit at a seam shows
 * up as an inflate failure or as wrong data.
 */
#include "image/deflatejoin.h"

#include <gtest/gtest.h>

#include "deflatetestutil.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

// Gives the call five spare bytes and the old length, then trims to the length it returns. An
// empty stored block adds at most that much: 3 header bits can spill into a new byte, and its two
// length fields take 4.
Bytes continuable(Bytes stream) {
  stream.resize(stream.size() + 5);
  stream.resize(make_deflate_continuable(stream, stream.size() - 5));
  return stream;
}

TEST(DeflateJoin, FindsTheFinalBlockAndTheEndBit) {
  // abc in one fixed block: 3 header bits, 3 literals of 8 bits, end of block in 7 bits.
  const DeflateEnd abc = find_deflate_end(Bytes{0x4B, 0x4C, 0x4A, 0x06, 0x00});
  EXPECT_EQ(abc.final_block_bit, 0u);
  EXPECT_EQ(abc.end_bit, 34u);
  // After a full flush the final block starts right after the flush's empty stored block.
  const Bytes data = text_bytes(100000, 1);
  std::size_t flush_end = 0;
  const Bytes flushed = zlib_deflate(data, 6, Z_DEFAULT_STRATEGY, 60000, &flush_end);
  const DeflateEnd end = find_deflate_end(flushed);
  // This holds while the 40000 bytes after the flush fit in one block; a second block would start
  // later.
  EXPECT_EQ(end.final_block_bit, flush_end * 8);
  EXPECT_EQ((end.end_bit + 7) / 8, flushed.size());
}

TEST(DeflateJoin, JoinedStreamsInflateToTheJoinedData) {
  struct Data {
    const char* name;
    Bytes bytes;
  };
  const Data datas[] = {
      {"empty", {}},
      {"abc", {'a', 'b', 'c'}},
      {"text", text_bytes(300000, 2)},
      {"random", random_bytes(100000, 3)},
      {"zeros", Bytes(1 << 20, 0)},
      {"mixed", concat({random_bytes(5000, 4), Bytes(70000, 7), text_bytes(90000, 5)})},
  };
  struct Setting {
    const char* name;
    int level;
    int strategy;
  };
  const Setting settings[] = {{"stored", 0, Z_DEFAULT_STRATEGY},   {"fixed", 6, Z_FIXED},
                              {"fast", 1, Z_DEFAULT_STRATEGY},     {"best", 9, Z_DEFAULT_STRATEGY},
                              {"huffman only", 6, Z_HUFFMAN_ONLY}, {"rle", 6, Z_RLE}};
  const Bytes tail = text_bytes(40000, 6);
  const Bytes tail_stream = zlib_deflate(tail, 6);
  for (const auto& data : datas) {
    for (const auto& setting : settings) {
      SCOPED_TRACE(std::string(data.name) + ", " + setting.name);
      const Bytes first = continuable(zlib_deflate(data.bytes, setting.level, setting.strategy));
      // Inflating throws if the first stream's last block is still marked final, since the tail
      // would then be left over.
      EXPECT_EQ(zlib_inflate(concat({first, tail_stream})), concat({data.bytes, tail}));
      // Continued twice: the continuation is itself a sound stream to continue.
      const Bytes second = continuable(concat({first, zlib_deflate(data.bytes, setting.level, setting.strategy)}));
      EXPECT_EQ(zlib_inflate(concat({second, tail_stream})), concat({data.bytes, data.bytes, tail}));
    }
  }
}

TEST(DeflateJoin, RefusesMalformedStreams) {
  const Bytes good = zlib_deflate(text_bytes(50000, 7), 6);
  struct Case {
    const char* name;
    Bytes stream;
  };
  // 0x07 sets the final bit and block type 3. In the stored block, length 5 needs the complement
  // 0xFFFA but finds 0. The last stream is a valid empty stored block whose final bit is 0, so the
  // input ends too early.
  const Case cases[] = {
      {"empty", {}},
      {"cut short", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"reserved block type", {0x07, 0x00}},
      {"stored length check", {0x01, 0x05, 0x00, 0x00, 0x00}},
      {"no final block", {0x00, 0x00, 0x00, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(find_deflate_end(c.stream), std::runtime_error);
  }
}

}  // namespace
}  // namespace orvek::image
