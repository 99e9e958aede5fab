/*
 * Tests that feed blocks to a SimgWriter and compare the sparse image it makes with bytes spelled
 * out by hand or built by the test helpers. Data reaches the writer in three ways: write takes
 * plain bytes and cuts them into blocks itself, write_block takes one classified block with its
 * place in a file, and write_run takes many such blocks at once. The writer puts its output into a
 * PieceBuffer that is declared before it and read after it has been flushed or closed. The last
 * test checks classify_block, which chooses between raw and fill.
 */
#include "image/simgwriter.h"

#include <gtest/gtest.h>

#include <functional>

#include "sparsetestformat.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

// Gives the finished image of `data`, written in steps of `write_size` bytes, or in one step when
// that is 0. `start` is the number of blocks before the data and `end` the block count to pad up
// to; without `end` nothing is padded.
Bytes write_image(const Bytes& data, std::uint64_t start = 0, std::optional<std::uint64_t> end = std::nullopt,
                  std::size_t write_size = 0) {
  PieceBuffer out;
  SimgWriter writer(out, start, end);
  // For empty data the step stays 0, but then the loop never runs, so it cannot spin.
  if (write_size == 0) write_size = data.size();
  for (std::size_t at = 0; at < data.size(); at += write_size) {
    writer.write(std::span(data).subspan(at, std::min(write_size, data.size() - at)));
  }
  writer.flush();
  writer.close();
  return read_all(out);
}

// The size is a 28-byte file header, a 12-byte chunk header and the 4-byte fill value. All numbers
// are little-endian, and the chunk's own size field (16) counts its header.
TEST(SimgWriter, ThreeZeroBlocksMakeOneFillChunkOf44Bytes) {
  const Bytes expected = {
      0x3A, 0xFF, 0x26, 0xED, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x0C, 0x00,  // magic, 1.0, 28, 12
      0x00, 0x10, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 4096, 3 blocks, 1 chunk
      0x00, 0x00, 0x00, 0x00,                                                  // checksum
      0xC2, 0xCA, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,  // FILL, 3 blocks, 16
      0x00, 0x00, 0x00, 0x00};                                                 // value 0
  EXPECT_EQ(write_image(Bytes(3 * BLOCK, 0)), expected);
}

TEST(SimgWriter, ChunksFollowTheKindOfEachBlock) {
  const Bytes random1 = random_bytes(BLOCK, 1);
  const Bytes random2 = random_bytes(2 * BLOCK, 2);
  Bytes almost_fill = repeated_word(0x12345678, 1);
  // Only the last byte of the block differs, so a comparison that stopped early would take it for
  // a fill block.
  almost_fill[BLOCK - 1] ^= 1;
  struct Case {
    const char* name;
    Bytes data;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    Bytes expected;
  };
  // The first argument of sparse_bytes is the block total of the image, don't-care blocks
  // included: one block written at 5 with end 9 gives 5 + 1 + 3 = 9.
  const Case cases[] = {
      {"random then zero", concat({random1, Bytes(BLOCK, 0)}), 0, std::nullopt,
       sparse_bytes(2, {raw_chunk(random1), fill_chunk(1, 0)})},
      {"one non-zero word repeated", repeated_word(0xA1B2C3D4, 2), 0, std::nullopt,
       sparse_bytes(2, {fill_chunk(2, 0xA1B2C3D4)})},
      {"one byte off a repeated word", almost_fill, 0, std::nullopt, sparse_bytes(1, {raw_chunk(almost_fill)})},
      {"fill value change starts a chunk", concat({repeated_word(7, 1), repeated_word(8, 2)}), 0, std::nullopt,
       sparse_bytes(3, {fill_chunk(1, 7), fill_chunk(2, 8)})},
      {"raw runs join, fills split them", concat({random1, random2, Bytes(BLOCK, 0), random1}), 0, std::nullopt,
       sparse_bytes(5, {raw_chunk(concat({random1, random2})), fill_chunk(1, 0), raw_chunk(random1)})},
      {"leading and trailing don't-care", random1, 5, 9,
       sparse_bytes(9, {dont_care_chunk(5), raw_chunk(random1), dont_care_chunk(3)})},
      {"end already reached adds nothing", random2, 0, 2, sparse_bytes(2, {raw_chunk(random2)})},
      {"nothing written", {}, 0, 4, sparse_bytes(4, {dont_care_chunk(4)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_image(c.data, c.start, c.end), c.expected);
    // Writes cut anywhere give the same image as one write.
    EXPECT_EQ(write_image(c.data, c.start, c.end, 1000), c.expected);
    // Steps of 1000 need several writes to complete a block; steps of 5000 complete one and leave
    // part of the next.
    EXPECT_EQ(write_image(c.data, c.start, c.end, 5000), c.expected);
  }
}

// Bytes short of a block are kept for the next write. The calls leave 100, 100, 150 and 0 bytes
// waiting: the last one brings 3946, which with the 150 kept makes the third block.
TEST(SimgWriter, WriteReturnsTheBlocksItCompleted) {
  PieceBuffer out;
  SimgWriter writer(out);
  const Bytes data = random_bytes(3 * BLOCK, 3);
  EXPECT_EQ(writer.write(std::span(data).first(100)), 0u);
  EXPECT_EQ(writer.write(std::span(data).subspan(100, BLOCK)), 1u);
  EXPECT_EQ(writer.write(std::span(data).subspan(100 + BLOCK, BLOCK + 50)), 1u);
  EXPECT_EQ(writer.tell(), 28u + 12u + 2 * BLOCK);  // raw blocks are written as they come
  EXPECT_EQ(writer.write(std::span(data).subspan(100 + 2 * BLOCK + 50)), 1u);
}

// An incomplete block is an error only at close; flush before it passes. With 4096 + 1808 bytes
// written, the message counts the 1808 left after the one whole block.
TEST(SimgWriter, LeftoverBytesFailAtCloseAndAtPadding) {
  {
    PieceBuffer out;
    SimgWriter writer(out);
    writer.write(Bytes(BLOCK + 1808, 0));
    writer.flush();
    try {
      writer.close();
      FAIL() << "close accepted an incomplete block";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "1808 leftover bytes (data written must be a multiple of blocksize 4096)");
    }
  }
  PieceBuffer out;
  // The same holds for another block size: 3 bytes never fill a block of 8.
  SimgWriter writer(out, 0, std::nullopt, 8);
  writer.write(Bytes(3, 1));
  EXPECT_THROW(writer.close(), std::runtime_error);
}

TEST(SimgWriter, RefusesBlockSizesThatAreNotPositiveMultiplesOfFour) {
  for (std::uint32_t size : {0u, 6u, 4097u}) {
    SCOPED_TRACE(size);
    PieceBuffer out;
    EXPECT_THROW(SimgWriter(out, 0, std::nullopt, size), std::invalid_argument);
  }
  PieceBuffer out;
  SimgWriter writer(out, 0, std::nullopt, 4);
  // Two blocks of 4 bytes with the same word, the smallest size accepted, join in one fill chunk.
  writer.write(Bytes{1, 2, 3, 4, 1, 2, 3, 4});
  writer.close();
  EXPECT_EQ(parse_sparse(read_all(out)).chunks.size(), 1u);
}

// The blocks go in as a kind and a file position instead of bytes. Start 2 and end 10 around six
// blocks give don't-care 2, raw 3, fill 2, raw 1, don't-care 2, and the result must equal that of
// write_image, which hands over the bytes themselves.
TEST(SimgWriter, BlocksReferredToInTheFileReadBackAsCopiesWould) {
  ScratchDir dir;
  const Bytes data = concat({random_bytes(3 * BLOCK, 4), Bytes(2 * BLOCK, 0), random_bytes(BLOCK, 5)});
  write_file(dir / "image", data);
  auto file = std::make_shared<const ImageFile>(dir / "image");
  PieceBuffer out;
  SimgWriter writer(out, 2, 10);
  for (std::size_t at = 0; at < data.size(); at += BLOCK) {
    writer.write_block(classify_block(std::span(data).subspan(at, BLOCK)), FileOrigin{file, at});
  }
  writer.flush();
  writer.close();
  EXPECT_LT(out.memory_size(), 2 * BLOCK);  // raw blocks stay in the file
  EXPECT_EQ(read_all(out, 777), write_image(data, 2, 10));
}

TEST(SimgWriter, RawRunPastFourGibibytesStartsASecondChunk) {
  // A chunk's total size is 32 bits: 1048575 blocks are the most one raw chunk can hold.
  ScratchDir dir;
  // Each write_block below refers to this one block at offset 0, so an image of over 4 GiB needs
  // only 4096 bytes on disk.
  const Bytes block = random_bytes(BLOCK, 6);
  write_file(dir / "image", block);
  auto file = std::make_shared<const ImageFile>(dir / "image");
  PieceBuffer out;
  SimgWriter writer(out);
  // 1048576 blocks of 4096 bytes are 2^32 bytes, already too many for the size field. 1048575
  // blocks and the 12-byte header still fit, so the second chunk takes the remaining 2.
  const std::uint64_t blocks = 1048577;
  const BlockKind raw = classify_block(block);
  for (std::uint64_t i = 0; i < blocks; ++i) writer.write_block(raw, FileOrigin{file, 0});
  writer.flush();
  EXPECT_EQ(writer.nchunks(), 2u);
  writer.close();
  EXPECT_EQ(out.size(), 28u + 2 * 12u + blocks * BLOCK);
  Bytes head(28 + 12);
  ASSERT_EQ(out.read(head), head.size());
  // Offset 16 of the file header is the block total; offsets 4 and 8 of the chunk header are its
  // block count and its total size.
  EXPECT_EQ(load_le32(head, 16), blocks);
  EXPECT_EQ(load_le32(head, 28 + 4), 1048575u);
  EXPECT_EQ(load_le32(head, 28 + 8), 12u + 1048575u * BLOCK);
}

TEST(SimgWriter, RunsJoinNeighboursOfTheirKindAndSkipsJoinDontCare) {
  // Runs and skips as the splitter of sparse images gives them: a run of raw blocks lies in
  // the file one block after another; runs of one kind that meet make one chunk.
  ScratchDir dir;
  const Bytes data = random_bytes(5 * BLOCK, 7);
  write_file(dir / "image", data);
  auto file = std::make_shared<const ImageFile>(dir / "image");
  const auto part = [&](std::size_t first, std::size_t count) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(first * BLOCK),
                 data.begin() + static_cast<std::ptrdiff_t>((first + count) * BLOCK));
  };
  PieceBuffer out;
  SimgWriter writer(out, 3, 30);
  // The skip joins the 3 blocks of the start offset, giving one don't-care chunk of 5.
  writer.skip(2);
  writer.write_run(BlockKind{false, 0}, 2, FileOrigin{file, 0});
  writer.write_run(BlockKind{false, 0}, 3, FileOrigin{file, 2 * BLOCK});
  // A fill run takes its value from the BlockKind. The origin passed with it points at random
  // data, which must not show in the image.
  writer.write_run(BlockKind{true, 7}, 4, FileOrigin{file, 0});
  writer.write_run(BlockKind{true, 7}, 1, FileOrigin{file, 0});
  writer.write_run(BlockKind{true, 8}, 1, FileOrigin{file, 0});
  // A skip of no blocks must leave no empty chunk behind.
  writer.skip(0);
  writer.skip(6);
  writer.write_run(BlockKind{false, 0}, 1, FileOrigin{file, 4 * BLOCK});
  writer.flush();
  // Counted before close, which adds the seventh chunk: 5 + 5 + 5 + 1 + 6 + 1 = 23 blocks are
  // placed, so 7 are padded to reach 30.
  EXPECT_EQ(writer.nchunks(), 6u);
  writer.close();
  EXPECT_LT(out.memory_size(), BLOCK);
  EXPECT_EQ(read_all(out),
            sparse_bytes(30, {dont_care_chunk(5), raw_chunk(part(0, 5)), fill_chunk(5, 7), fill_chunk(1, 8),
                              dont_care_chunk(6), raw_chunk(part(4, 1)), dont_care_chunk(7)}));
}

TEST(SimgWriter, RunsPastTheChunkFieldsGoOnInNewChunks) {
  // A raw chunk holds at most 1048575 blocks of 4096 bytes (its total size is 32 bits), a
  // fill chunk at most 2^32 - 1 blocks (its block count is).
  ScratchDir dir;
  write_file(dir / "image", Bytes(BLOCK, 0));  // referred to, never read
  auto file = std::make_shared<const ImageFile>(dir / "image");
  PieceBuffer out;
  SimgWriter writer(out);
  writer.write_run(BlockKind{false, 0}, 1048577, FileOrigin{file, 0});
  // This run is 2^32 + 1 blocks, so it becomes a chunk of 4294967295 and one of 2, each 16 bytes
  // long whatever its count.
  writer.write_run(BlockKind{true, 1}, 0xFFFFFFFFull + 2, FileOrigin{file, 0});
  writer.flush();
  EXPECT_EQ(writer.nchunks(), 4u);
  EXPECT_EQ(out.size(), 28u + 2 * 12u + 1048577ull * BLOCK + 2 * 16u);
  // These 40 bytes end just before the raw data. The run refers to far more blocks than the one in
  // the file, so the test reads no further.
  Bytes head(28 + 12);
  ASSERT_EQ(out.read(head), head.size());
  EXPECT_EQ(load_le32(head, 28 + 4), 1048575u);
  EXPECT_EQ(load_le32(head, 28 + 8), 12u + 1048575u * BLOCK);
}

// A block is a fill block only when every one of its words equals the first, wherever the
// odd word sits: in the first bytes compared, the last, or after the last whole group.
TEST(ClassifyBlock, EveryWordCountsWhateverTheBlockSize) {
  for (const std::size_t size :
       {std::size_t{4}, std::size_t{12}, std::size_t{132}, std::size_t{256}, std::size_t{4096}}) {
    Bytes fill;
    for (std::size_t at = 0; at < size; at += 4) append_le32(fill, 0x01020304);
    SCOPED_TRACE(size);
    EXPECT_EQ(classify_block(fill), (BlockKind{true, 0x01020304}));
    EXPECT_EQ(classify_block(Bytes(size, 0)), (BlockKind{true, 0}));
    // At 0 it is the first word that changes, so the block is raw because the others no longer
    // match it. Offset 5 lies in the second word.
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, size / 2, size - 1}) {
      if (size == 4) break;  // a block of one word always repeats it
      SCOPED_TRACE(at);
      Bytes odd = fill;
      odd[at] ^= 0x40;
      // A raw block has the value 0, not its first word, since the comparison covers both fields.
      EXPECT_EQ(classify_block(odd), (BlockKind{false, 0}));
    }
  }
}

}  // namespace
}  // namespace orvek::image
