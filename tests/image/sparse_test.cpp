#include "image/sparse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "image/imagefile.h"
#include "sparsetestformat.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

// What one series gave: the bytes and raw size of each piece in order, and all it wrote to its two
// text streams.
struct Split {
  std::vector<Bytes> pieces;
  std::vector<std::uint64_t> raw_sizes;
  std::string out;
  std::string err;
};

// Runs a series to its end, reading each piece in full before asking for the next. `split_mib` is
// the split size in MiB, and 0 means one piece for the whole image.
Split split_file(const std::filesystem::path& path, int split_mib) {
  Split result;
  std::ostringstream out, err;
  auto series = sparseImgFile(path, "", split_mib, out, err);
  while (auto piece = series->next()) {
    // The lambda reads the piece, keeps its bytes and returns how many there were, so the size the
    // piece announces is checked against what it delivers.
    EXPECT_EQ(piece->data->size(), [&] {
      Bytes bytes = read_all(*piece->data);
      result.pieces.push_back(bytes);
      return bytes.size();
    }());
    result.raw_sizes.push_back(piece->raw_size);
  }
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The percentage is the sparse size relative to the blocks read, rounded down, so 100 means
// nothing was saved. Three zero blocks take 44 of 12288 bytes, which gives 0.
std::string report_line(int blocks, int chunks, int percent) {
  return "bytesIo: Wrote " + std::to_string(blocks) + " blocks in " + std::to_string(chunks) + " sparse chunks (" +
         std::to_string(percent) + "% compression)\n";
}

TEST(SparseImgFile, ThreeZeroBlocksGiveOnePieceOf44Bytes) {
  ScratchDir dir;
  write_file(dir / "image", Bytes(3 * BLOCK, 0));
  Split split = split_file(dir / "image", 0);
  ASSERT_EQ(split.pieces.size(), 1u);
  EXPECT_EQ(split.pieces[0], sparse_bytes(3, {fill_chunk(3, 0)}));
  EXPECT_EQ(split.raw_sizes, std::vector<std::uint64_t>{3 * BLOCK});
  EXPECT_EQ(split.out, report_line(3, 1, 0));
  EXPECT_EQ(split.err, "");
}

// 255 raw blocks take 28 + 12 + 1044480 = 1044520 bytes, and one more would pass 1048576, so the
// pieces hold 255, 255 and 90 blocks.
TEST(SparseImgFile, SixHundredRandomBlocksAtOneMibMakeThreePieces) {
  ScratchDir dir;
  const Bytes image = random_bytes(600 * BLOCK, 7);
  write_file(dir / "image", image);
  Split split = split_file(dir / "image", 1);
  const auto part = [&](std::size_t first, std::size_t count) {
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(first * BLOCK),
                 image.begin() + static_cast<std::ptrdiff_t>((first + count) * BLOCK));
  };
  const std::vector<Bytes> expected = {
      sparse_bytes(600, {raw_chunk(part(0, 255)), dont_care_chunk(345)}),
      sparse_bytes(600, {dont_care_chunk(255), raw_chunk(part(255, 255)), dont_care_chunk(90)}),
      sparse_bytes(600, {dont_care_chunk(510), raw_chunk(part(510, 90))}),
  };
  ASSERT_EQ(split.pieces.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split.pieces[i], expected[i]);
  }
  // A don't-care chunk adds 12 bytes. The first piece has one after its data, the second one on
  // each side, and the third only the leading one, as its data ends at block 600.
  EXPECT_EQ(split.pieces[0].size(), 1044532u);
  EXPECT_EQ(split.pieces[1].size(), 1044544u);
  EXPECT_EQ(split.pieces[2].size(), 368692u);
  // Raw sizes count only the blocks a piece carries itself, without headers or don't-care blocks:
  // 255 * 4096 = 1044480.
  EXPECT_EQ(split.raw_sizes, (std::vector<std::uint64_t>{1044480, 1044480, 368640}));
  // Each report counts the chunks before the trailing don't-care run is added.
  EXPECT_EQ(split.out, report_line(255, 1, 100) + report_line(255, 2, 100) + report_line(90, 2, 100));
}

TEST(SparseImgFile, PieceCountFollowsTheImage) {
  // A piece ends when one more raw block could reach the split size; runs of fill blocks
  // never grow a piece; no piece is made that would receive no block.
  struct Case {
    const char* name;
    Bytes image;
    int split_mib;
    std::vector<std::uint64_t> raw_blocks;  // per piece
  };
  // In the case with zeros between raw runs, the first piece takes 200 raw blocks, all 5000 zero
  // blocks for one 16-byte chunk, and 55 more raw blocks: 255 raw, 5255 in all. The other 45 go to
  // the second piece. At 2 MiB a piece holds 511 raw blocks, which leaves 1200 - 1022 = 178.
  const Case cases[] = {
      {"empty image", {}, 1, {}},
      {"empty image, no split", {}, 0, {}},
      {"full exactly at the last block", random_bytes(255 * BLOCK, 8), 1, {255}},
      {"one block past a full piece", random_bytes(256 * BLOCK, 9), 1, {255, 1}},
      {"long zero run", Bytes(3000 * BLOCK, 0), 1, {3000}},
      {"zeros between raw runs",
       concat({random_bytes(200 * BLOCK, 10), Bytes(5000 * BLOCK, 0), random_bytes(100 * BLOCK, 11)}),
       1,
       {5255, 45}},
      {"no split", random_bytes(700 * BLOCK, 12), 0, {700}},
      {"two MiB pieces", random_bytes(1200 * BLOCK, 13), 2, {511, 511, 178}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "image", c.image);
    Split split = split_file(dir / "image", c.split_mib);
    ASSERT_EQ(split.pieces.size(), c.raw_blocks.size());
    // Blocks carried by the pieces before this one, which its leading don't-care chunk must cover
    // exactly.
    std::uint64_t carried = 0;
    for (std::size_t i = 0; i < split.pieces.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(split.raw_sizes[i], c.raw_blocks[i] * BLOCK);
      ParsedSparse parsed = parse_sparse(split.pieces[i]);
      EXPECT_EQ(parsed.total_blocks, c.image.size() / BLOCK);
      // `own` counts the blocks the piece brings, `described` also its don't-care blocks. The
      // second must always come to the whole image, whichever part the piece carries.
      std::uint64_t own = 0, described = 0;
      for (const auto& chunk : parsed.chunks) {
        described += chunk.blocks;
        if (chunk.type != 0xCAC3) own += chunk.blocks;
      }
      EXPECT_EQ(own, c.raw_blocks[i]);
      EXPECT_EQ(described, c.image.size() / BLOCK);
      if (c.split_mib != 0) {
        EXPECT_LE(split.pieces[i].size(), static_cast<std::uint64_t>(c.split_mib) * 1048576 + 39);
      }
      // The first piece starts with data, so the length compared is 0 there, as is `carried`.
      EXPECT_EQ(parsed.chunks.front().type == 0xCAC3 ? parsed.chunks.front().blocks : 0u, carried);
      carried += c.raw_blocks[i];
    }
  }
}

TEST(SparseImgFile, PiecesRebuildTheImageWithSimg2img) {
  ORVEK_SKIP_WITHOUT_PEERS();
  ScratchDir dir;
  Bytes pattern = repeated_word(0xDEADBEEF, 40);
  const Bytes image = concat({random_bytes(300 * BLOCK, 14), Bytes(200 * BLOCK, 0), pattern,
                              random_bytes(400 * BLOCK, 15), Bytes(BLOCK, 0xFF), random_bytes(3 * BLOCK, 16)});
  write_file(dir / "image", image);
  for (int split_mib : {0, 1, 2}) {
    SCOPED_TRACE(split_mib);
    Split split = split_file(dir / "image", split_mib);
    std::string list;
    for (std::size_t i = 0; i < split.pieces.size(); ++i) {
      auto name = dir / ("piece" + std::to_string(i));
      write_file(name, split.pieces[i]);
      list += name.string() + " ";  // this simg2img takes the pieces as separate arguments
    }
    std::filesystem::remove(dir / "rebuilt");
    ASSERT_EQ(run_command("simg2img " + list + (dir / "rebuilt").string() + " 2>&1"), 0);
    EXPECT_TRUE(read_file(dir / "rebuilt") == image);
  }
}

// Raw and fill blocks in turn close a fill chunk and open a raw one with the last block of a
// piece: at a split size of 1 MiB the piece comes out over 1 MiB. Bound by a buffer of 1 MiB
// (or a little more, or under 1 MiB where the split size is 0), every piece fits it and the
// pieces still rebuild the image.
TEST(SparseImgFile, PiecesBoundByTheBufferFitItWhateverTheSplitSize) {
  ScratchDir dir;
  const Bytes raw = random_bytes(509 * BLOCK, 23);
  Bytes image;
  for (std::size_t block = 0; block < 809; ++block) {
    const bool fill = block >= 109 && block < 709 && (block - 109) % 2 == 1;
    const Bytes one = fill ? repeated_word(0x01020304u + static_cast<std::uint32_t>(block), 1)
                           : Bytes(raw.begin() + static_cast<std::ptrdiff_t>((block % 509) * BLOCK),
                                   raw.begin() + static_cast<std::ptrdiff_t>((block % 509 + 1) * BLOCK));
    image.insert(image.end(), one.begin(), one.end());
  }
  write_file(dir / "image", image);
  const auto split_bound = [&](int split_mib, std::uint64_t bound) {
    std::ostringstream out, err;
    auto series = sparseImgFile(dir / "image", "", split_mib, out, err, bound);
    std::vector<Bytes> pieces;
    while (auto piece = series->next()) pieces.push_back(read_all(*piece->data));
    return pieces;
  };
  std::size_t largest_unbound = 0;
  for (const Bytes& piece : split_bound(1, 0)) largest_unbound = std::max(largest_unbound, piece.size());
  EXPECT_GT(largest_unbound, std::size_t{1} << 20) << "the split size alone keeps this image's pieces within 1 MiB";
  struct Case {
    int split_mib;
    std::uint64_t bound;
  };
  for (const Case c :
       {Case{1, 1u << 20}, Case{1, (1u << 20) + 39}, Case{0, 300000}, Case{0, 3 * MIN_SPARSE_PIECE_BYTES}}) {
    SCOPED_TRACE(std::to_string(c.split_mib) + " MiB, " + std::to_string(c.bound) + " bytes");
    const std::vector<Bytes> pieces = split_bound(c.split_mib, c.bound);
    ASSERT_GE(pieces.size(), 2u);
    Bytes rebuilt(image.size(), 0xee);
    for (const Bytes& piece : pieces) {
      EXPECT_LE(piece.size(), c.bound);
      apply_sparse(piece, rebuilt);
    }
    EXPECT_TRUE(rebuilt == image);
  }
  std::ostringstream out, err;
  EXPECT_THROW(sparseImgFile(dir / "image", "", 0, out, err, MIN_SPARSE_PIECE_BYTES - 1), std::invalid_argument);
}

// 10000 bytes are two blocks and 1808 bytes. Without a split the whole image is one piece, so the
// leftover at its end means that no piece is handed out at all.
TEST(SparseImgFile, ImageOfTenThousandBytesFailsWithTheLeftover) {
  ScratchDir dir;
  write_file(dir / "image", random_bytes(10000, 17));
  std::ostringstream out, err;
  auto series = sparseImgFile(dir / "image", "", 0, out, err);
  try {
    series->next();
    FAIL() << "a piece was handed out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "1808 leftover bytes (data written must be a multiple of blocksize 4096)");
  }
  // Two raw blocks (28 + 12 + 8192 bytes) of three blocks read: 66%.
  EXPECT_EQ(out.str(), "Image size is not an exact multiple of --blocksize 4096\n" + report_line(3, 1, 66));
  // The failure ends the series: another call neither throws again nor starts over.
  EXPECT_FALSE(series->next().has_value());
}

// The first 255 blocks fill a piece, which is handed out before the end of the file is reached.
// Only the next call meets the 100 bytes left over and throws.
TEST(SparseImgFile, PiecesBeforeAnIncompleteLastBlockAreHandedOut) {
  ScratchDir dir;
  write_file(dir / "image", random_bytes(255 * BLOCK + 100, 18));
  std::ostringstream out, err;
  auto series = sparseImgFile(dir / "image", "", 1, out, err);
  auto first = series->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->raw_size, 255u * BLOCK);
  EXPECT_THROW(series->next(), std::runtime_error);
  EXPECT_FALSE(series->next().has_value());
}

// A missing file shows only when the first piece is asked for, and the error names it. A negative
// split size is refused by sparseImgFile itself, before any call of next().
TEST(SparseImgFile, MissingImageFailsAtTheFirstPiece) {
  ScratchDir dir;
  std::ostringstream out, err;
  auto series = sparseImgFile(dir / "absent.img", "", 1, out, err);  // nothing read yet
  try {
    series->next();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent.img"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(series->next().has_value());
  EXPECT_THROW(sparseImgFile(dir / "absent.img", "", -1, out, err), std::invalid_argument);
}

TEST(SparseImgFile, PieceFailsToReadWhenTheImageShrankMeanwhile) {
  ScratchDir dir;
  write_file(dir / "image", random_bytes(20 * BLOCK, 19));
  std::ostringstream out, err;
  auto series = sparseImgFile(dir / "image", "", 0, out, err);
  auto piece = series->next();
  ASSERT_TRUE(piece.has_value());
  std::filesystem::resize_file(dir / "image", 10 * BLOCK);
  EXPECT_THROW(read_all(*piece->data), ImageChangedError);
}

#ifndef _WIN32  // no FIFOs on Windows
TEST(SparseImgFile, StreamThatIsNotARegularFileIsCopiedWithoutPadding) {
  ScratchDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes image = concat({random_bytes(300 * BLOCK, 20), Bytes(10 * BLOCK, 0)});
  std::thread writer([&] { write_file(fifo, image); });
  Split split = split_file(fifo, 1);
  writer.join();
  EXPECT_EQ(split.err,
            "WARNING: Image is not a regular file; cannot verify that it is an exact multiple of "
            "--blocksize 4096\n         Cannot pad split files with DONT_CARE blocks to total block size.\n");
  const auto part = [&](std::size_t first, std::size_t count) {
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(first * BLOCK),
                 image.begin() + static_cast<std::ptrdiff_t>((first + count) * BLOCK));
  };
  ASSERT_EQ(split.pieces.size(), 2u);
  EXPECT_EQ(split.pieces[0], sparse_bytes(255, {raw_chunk(part(0, 255))}));
  EXPECT_EQ(split.pieces[1], sparse_bytes(310, {dont_care_chunk(255), raw_chunk(part(255, 45)), fill_chunk(10, 0)}));
}
#endif

// Blocks in holes of the file are never read; the pieces must be those of the same image with
// its zeros written, whatever the holes' places.
TEST(SparseImgFile, HolesGiveThePiecesOfTheSameImageWithItsZerosWritten) {
  constexpr std::uint64_t MIB = 1 << 20;
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, Bytes>> runs;
  };
  // Each run is an offset and the bytes there; the rest of the file is zero. The single byte 9
  // makes its whole block raw, although the other 4095 bytes are zeros. The 0xAB blocks are fill
  // blocks with a value other than 0, so they must not merge with the zeros around them.
  const Case cases[] = {
      {"data, hole, data, one byte inside a block, hole",
       8 * MIB,
       {{0, random_bytes(MIB, 1)}, {3 * MIB, random_bytes(MIB + 8192, 2)}, {6 * MIB + 100, {9}}}},
      {"hole first, fill words in the data",
       5 * MIB,
       {{2 * MIB, Bytes(3 * 4096, 0xAB)}, {4 * MIB, random_bytes(4096, 3)}}},
      {"holes only", 3 * MIB, {}},
      {"zeros written in the data",
       4 * MIB,
       {{MIB, concat({random_bytes(4096, 4), Bytes(8192, 0), random_bytes(4096, 5)})}}},
  };
  for (const auto& c : cases) {
    // With a split of 1 MiB, the first case's opening run of 256 random blocks is one more than a
    // piece can hold, so a cut falls just before a hole.
    for (const int split_mib : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(split_mib));
      ScratchDir dir;
      write_file_with_holes(dir / "holes", c.size, c.runs, false);
      write_file_with_holes(dir / "dense", c.size, c.runs, true);
      const Split holes = split_file(dir / "holes", split_mib);
      const Split dense = split_file(dir / "dense", split_mib);
      EXPECT_EQ(holes.pieces, dense.pieces);
      EXPECT_EQ(holes.raw_sizes, dense.raw_sizes);
      // The reports must match as well: blocks in holes count as blocks read, like zeros that were
      // written.
      EXPECT_EQ(holes.out, dense.out);
    }
  }
}

}  // namespace
}  // namespace orvek::image
