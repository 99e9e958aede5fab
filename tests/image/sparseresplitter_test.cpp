/*
 * Checks how sparse images are recognised, refused when malformed, and cut into pieces that
 * respect a byte limit. Most tests build an image in memory with sparse_bytes, some patch or widen
 * its bytes, and then write it to a scratch folder, because the code under test opens files.
 * resplit_file drains the whole series and gathers the pieces, their raw sizes and the log text.
 * Pieces are then compared byte for byte with hand-listed chunks, or laid over one another with
 * apply_sparse and compared with the expanded image.
 */
#include "image/sparseresplitter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "sparsetestformat.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

// A checksum chunk stands for no blocks, so it adds nothing to the image's block total; its 16
// bytes are the 12-byte chunk header and the 4-byte value.
ExpectedChunk crc_chunk(std::uint32_t crc) {
  Bytes body;
  append_le32(body, crc);
  return {0xCAC4, 0, 16, body};
}

// Patches a header field in place, low byte first: 30000 (0x7530) is stored as 0x30, 0x75. An
// offset past the end throws from at() instead of corrupting memory.
void store_le16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

void store_le32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// The same image with `extra_file` zero bytes after the file header and `extra_chunk` after
// every chunk header, as the format allows.
Bytes widen_headers(const Bytes& image, std::uint16_t extra_file, std::uint16_t extra_chunk) {
  // Relies on the input having the plain 28-byte file header and 12-byte chunk headers that
  // sparse_bytes writes; an image that was already widened would be cut at the wrong places.
  Bytes out(image.begin(), image.begin() + 28);
  store_le16(out, 8, static_cast<std::uint16_t>(28 + extra_file));
  store_le16(out, 10, static_cast<std::uint16_t>(12 + extra_chunk));
  out.resize(out.size() + extra_file);
  for (std::size_t at = 28; at < image.size();) {
    // The size field counts the chunk header as well as the body, so adding it to the chunk's
    // start gives the start of the next chunk.
    const std::uint32_t total = load_le32(image, at + 8);
    Bytes head(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + 12));
    // The stored size has to grow with the header, or a reader would step into the middle of the
    // next chunk: with 4 extra bytes a don't-care chunk goes from 12 to 16.
    store_le32(head, 8, total + extra_chunk);
    out.insert(out.end(), head.begin(), head.end());
    out.resize(out.size() + extra_chunk);
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at + 12),
               image.begin() + static_cast<std::ptrdiff_t>(at + total));
    at += total;
  }
  return out;
}

Bytes expand(const Bytes& image) {
  // The product is taken in 64 bits because blocks times block size can pass 4 GiB. The zeros
  // matter too: apply_sparse leaves don't-care blocks untouched, so they read as zero here.
  Bytes target(std::uint64_t{load_le32(image, 16)} * load_le32(image, 12), 0);
  apply_sparse(image, target);
  return target;
}

// Entries of pieces and raw_sizes with the same index belong to the same piece; out holds the log
// lines of the whole series.
struct Resplit {
  std::vector<Bytes> pieces;
  std::vector<std::uint64_t> raw_sizes;
  std::string out;
};

// Throws when the file is not recognised as sparse, so a test using it fails at once instead of
// seeing an empty list of pieces. The image and the log stream are declared before the series and
// so outlive it.
Resplit resplit_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const std::optional<SparseImage> image = SparseImage::open(path);
  if (!image) throw std::runtime_error("not taken for a sparse image");
  std::ostringstream out;
  Resplit result;
  auto series = resplit_sparse_image(*image, max_bytes, out);
  while (auto piece = series->next()) {
    // Reads of 1000 bytes are smaller than a block and do not divide it, so the source has to
    // resume in the middle of block data and carry on across chunk headers.
    result.pieces.push_back(read_all(*piece->data, 1000));
    // The size a piece announces must be the number of bytes it really delivers.
    EXPECT_EQ(result.pieces.back().size(), piece->data->size());
    result.raw_sizes.push_back(piece->raw_size);
  }
  result.out = out.str();
  return result;
}

// Three raw blocks, two fill blocks, five don't-care, two raw, and a checksum: chunks at
// bytes 28, 12328, 12344, 12356 and 20560; 20576 bytes.
struct SmallImage {
  // Members are initialised in the order they are declared, so both runs must stay above the bytes
  // built from them. Fixed seeds keep the image the same in every test.
  Bytes first = random_bytes(3 * BLOCK, 21);
  Bytes second = random_bytes(2 * BLOCK, 22);
  Bytes bytes = sparse_bytes(
      12, {raw_chunk(first), fill_chunk(2, 0x11223344), dont_care_chunk(5), raw_chunk(second), crc_chunk(0xABCDEF01)});
  // The block number counts from the start of the given run, not of the image: blocks_of(first, 2,
  // 1) yields bytes 8192 to 12287 of first.
  Bytes blocks_of(const Bytes& run, std::size_t first_block, std::size_t count) const {
    return Bytes(run.begin() + static_cast<std::ptrdiff_t>(first_block * BLOCK),
                 run.begin() + static_cast<std::ptrdiff_t>((first_block + count) * BLOCK));
  }
};

// A start without the magic is raw data; one with the magic is a sparse image, read or
// refused with the fault of its header ("" below: read; "raw": not sparse).
TEST(SparseImageHeader, TellsSparseImagesByTheirHeader) {
  // Just 40 bytes: the file header and one don't-care chunk. Each case below changes a copy of it.
  const Bytes good = sparse_bytes(1, {dont_care_chunk(1)});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* fault;
  };
  // Only the header is judged here. Sizes of 32 or 16 bytes, or blocks of 1028 bytes, are accepted
  // although the chunk that follows was not rewritten to match them. With fewer than four bytes
  // there is no whole magic, so the 3-byte case counts as raw, while 27 bytes with the magic is a
  // damaged sparse image.
  const Case cases[] = {
      {"as written here", [](Bytes&) {}, ""},
      {"another magic", [](Bytes& b) { b[0] ^= 1; }, "raw"},
      {"3 bytes only", [](Bytes& b) { b.resize(3); }, "raw"},
      {"major version 2", [](Bytes& b) { store_le16(b, 4, 2); }, "major version 2, only 1 is known"},
      {"minor version 7", [](Bytes& b) { store_le16(b, 6, 7); }, ""},
      {"file header of 27 bytes", [](Bytes& b) { store_le16(b, 8, 27); }, "its header size is 27 bytes, less than 28"},
      {"file header of 32 bytes", [](Bytes& b) { store_le16(b, 8, 32); }, ""},
      {"chunk header of 11 bytes", [](Bytes& b) { store_le16(b, 10, 11); },
       "its chunk header size is 11 bytes, less than 12"},
      {"chunk header of 16 bytes", [](Bytes& b) { store_le16(b, 10, 16); }, ""},
      {"block size 0", [](Bytes& b) { store_le32(b, 12, 0); }, "its block size is 0, not a positive multiple of 4"},
      {"block size 4094", [](Bytes& b) { store_le32(b, 12, 4094); },
       "its block size is 4094, not a positive multiple of 4"},
      {"block size 1028", [](Bytes& b) { store_le32(b, 12, 1028); }, ""},
      {"27 bytes only", [](Bytes& b) { b.resize(27); }, "it ends after 27 bytes, inside its 28-byte header"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.change(bytes);
    const std::string fault = c.fault;
    if (fault == "raw") {
      EXPECT_FALSE(parse_sparse_header(bytes).has_value());
    } else if (fault.empty()) {
      EXPECT_TRUE(parse_sparse_header(bytes).has_value());
    } else {
      try {
        parse_sparse_header(bytes);
        ADD_FAILURE() << "no fault";
      } catch (const SparseHeaderFault& thrown) {
        EXPECT_EQ(thrown.what(), fault);
      }
    }
    write_file(dir / "image", bytes);
    // The file test goes by the magic alone, so it says yes even to images whose header
    // parse_sparse_header refuses.
    EXPECT_EQ(is_sparse_image(dir / "image"), fault != "raw");
  }
  // A missing path and a folder answer false instead of throwing.
  EXPECT_FALSE(is_sparse_image(dir / "absent"));
  EXPECT_FALSE(is_sparse_image(dir.path()));
}

// Open answers such paths with an empty optional; exceptions are kept for files that carry the
// magic but are damaged. The short file begins with 0x3A, the magic's first byte in file order,
// and differs from the second byte on.
TEST(SparseImage, OtherFilesAreLeftToTheRawPaths) {
  ScratchDir dir;
  write_file(dir / "raw", random_bytes(3 * BLOCK, 23));
  write_file(dir / "short", Bytes(10, 0x3A));
  EXPECT_FALSE(SparseImage::open(dir / "raw").has_value());
  EXPECT_FALSE(SparseImage::open(dir / "short").has_value());
  EXPECT_FALSE(SparseImage::open(dir / "absent").has_value());
  EXPECT_FALSE(SparseImage::open(dir.path()).has_value());
}

TEST(SparseImage, MalformedImagesFailNamingTheFileAndTheFault) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string fault;
  };
  // Offsets are those of SmallImage's chunks, and within a chunk header the type is at 0, the
  // block count at 4 and the total size at 8, so 12356 + 8 is the size of the fourth chunk.
  // Cutting at 12335 leaves 7 bytes of the header at 12328. With the count lowered to 4, the 16
  // bytes of the checksum chunk at 20560 are left over.
  const Case cases[] = {
      {"cut in a raw chunk's data", [](Bytes& b) { b.resize(12000); },
       "truncated: chunk 1 of 5 (at byte 28) ends at byte 12328, past the end of the file (12000 bytes)"},
      {"cut in a chunk header", [](Bytes& b) { b.resize(12335); },
       "truncated: chunk 2 of 5 (at byte 12328) ends past the end of the file (12335 bytes)"},
      {"one chunk more in the header", [](Bytes& b) { store_le32(b, 20, 6); },
       "truncated: chunk 6 of 6 (at byte 20576) ends past the end of the file (20576 bytes)"},
      {"one chunk fewer in the header", [](Bytes& b) { store_le32(b, 20, 4); },
       "malformed: the header declares 4 chunks, but 16 more bytes follow the last of them"},
      {"one block more in the header", [](Bytes& b) { store_le32(b, 16, 13); },
       "malformed: its 5 chunks stand for 12 blocks, the header declares 13"},
      {"blocks past the declared total", [](Bytes& b) { store_le32(b, 16, 11); },
       "malformed: chunk 4 of 5 (at byte 12356) reaches block 12, past the 11 blocks the header declares"},
      {"unknown chunk type", [](Bytes& b) { store_le16(b, 12344, 0xCAC9); },
       "malformed: chunk 3 of 5 (at byte 12344) has the unknown type 0xcac9"},
      {"raw chunk size not that of its blocks", [](Bytes& b) { store_le32(b, 12356 + 8, 8200); },
       "malformed: chunk 4 of 5 (at byte 12356), RAW of 2 blocks, gives its size as 8200 bytes instead of 8204"},
      {"fill chunk without its value", [](Bytes& b) { store_le32(b, 12328 + 8, 12); },
       "malformed: chunk 2 of 5 (at byte 12328), FILL of 2 blocks, gives its size as 12 bytes instead of 16"},
      {"checksum standing for blocks", [](Bytes& b) { store_le32(b, 20560 + 4, 2); },
       "malformed: chunk 5 of 5 (at byte 20560), CRC32, stands for 2 blocks instead of none"},
      {"file header longer than the file", [](Bytes& b) { store_le16(b, 8, 30000); },
       "truncated: its header of 30000 bytes ends past the end of the file (20576 bytes)"},
  };
  ScratchDir dir;
  const SmallImage small;
  // The cases patch fixed offsets, so a change to SmallImage must stop the test here instead of
  // letting them hit other fields.
  ASSERT_EQ(small.bytes.size(), 20576u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = small.bytes;
    c.change(bytes);
    write_file(dir / "bad.simg", bytes);
    try {
      // The faults must come out of open itself, before any piece is asked for.
      SparseImage::open(dir / "bad.simg");
      ADD_FAILURE() << "taken as it is";
    } catch (const SparseImageError& e) {
      EXPECT_EQ(e.what(), "sparse image " + (dir / "bad.simg").string() + " is " + c.fault);
    }
  }
}

TEST(SparseResplit, ChunksAreCutWhereAPieceIsFull) {
  // Room for two raw blocks a piece: 28 + 12 + 12 + 2 * 4096 + 12 bytes. The first piece
  // takes two of the three raw blocks; the second the third one, the fill run and the
  // don't-care run, but not the next raw chunk, which would need a header of its own after
  // the don't-care one; the checksum is dropped from the last.
  ScratchDir dir;
  const SmallImage small;
  write_file(dir / "image.simg", small.bytes);
  const Resplit split = resplit_file(dir / "image.simg", 8256);
  // Each piece describes all 12 blocks and fills what it doesn't carry with don't-care: 2 + 10,
  // then 2 + 1 + 2 + 7, then 10 + 2. The 7 are the image's own five don't-care blocks merged with
  // the two left to the last piece.
  const std::vector<Bytes> expected = {
      sparse_bytes(12, {raw_chunk(small.blocks_of(small.first, 0, 2)), dont_care_chunk(10)}),
      sparse_bytes(12, {dont_care_chunk(2), raw_chunk(small.blocks_of(small.first, 2, 1)), fill_chunk(2, 0x11223344),
                        dont_care_chunk(7)}),
      sparse_bytes(12, {dont_care_chunk(10), raw_chunk(small.second)}),
  };
  ASSERT_EQ(split.pieces.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split.pieces[i], expected[i]);
    EXPECT_LE(split.pieces[i].size(), 8256u);
  }
  // A piece accounts for the image blocks it settles, not for its padding: 2, then 1 + 2 + 5 = 8,
  // then 2, which together make the 12 blocks of the image.
  EXPECT_EQ(split.raw_sizes, (std::vector<std::uint64_t>{2 * BLOCK, 8 * BLOCK, 2 * BLOCK}));
  // The chunk counts fit the expected lists with a closing don't-care chunk left out: the second
  // piece has four chunks and reports 3, while the third ends in raw data and reports both of its
  // chunks. The percentage is raw blocks against blocks accounted for, rounded down: 1 of 8 gives
  // 12.
  EXPECT_EQ(split.out,
            "bytesIo: Wrote 2 blocks in 1 sparse chunks (100% compression)\n"
            "bytesIo: Wrote 8 blocks in 3 sparse chunks (12% compression)\n"
            "bytesIo: Wrote 2 blocks in 2 sparse chunks (100% compression)\n");
}

TEST(SparseResplit, ImageWithinTheLimitIsOnePieceWithoutItsChecksum) {
  ScratchDir dir;
  const SmallImage small;
  // The input has headers of 32 and 16 bytes, yet the expected piece has 28 and 12: pieces get
  // plain headers whatever the image used, so even an image that fits whole is written anew.
  write_file(dir / "image.simg", widen_headers(small.bytes, 4, 4));
  const Resplit split = resplit_file(dir / "image.simg", 1 << 20);
  ASSERT_EQ(split.pieces.size(), 1u);
  EXPECT_EQ(split.pieces[0], sparse_bytes(12, {raw_chunk(small.first), fill_chunk(2, 0x11223344), dont_care_chunk(5),
                                               raw_chunk(small.second)}));
  EXPECT_EQ(split.raw_sizes, std::vector<std::uint64_t>{12 * BLOCK});
}

TEST(SparseResplit, LimitBelowOneBlockAPieceIsRefused) {
  ScratchDir dir;
  const SmallImage small;
  write_file(dir / "image.simg", small.bytes);
  const std::optional<SparseImage> image = SparseImage::open(dir / "image.simg");
  ASSERT_TRUE(image.has_value());
  // The least piece carries one raw block between two don't-care chunks: file header, leading
  // don't-care, raw header, block, trailing don't-care, 4160 bytes in all.
  EXPECT_EQ(min_resplit_piece_bytes(image->header()), 28u + 12 + 12 + 4096 + 12);
  try {
    std::ostringstream out;
    // One byte below the minimum. The refusal must come from this call, before a piece is
    // requested.
    resplit_sparse_image(*image, 4159, out);
    ADD_FAILURE() << "refused nothing";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "a download buffer of 4159 bytes cannot hold a piece of " +
                                         (dir / "image.simg").string() +
                                         ": its blocks of 4096 bytes need at least 4160");
  }
}

// Random chunk lists of every kind, at several block and header sizes, cut at limits from
// the least one up: every piece within its limit, describing all blocks, and the pieces laid
// one over another in order give the image; the raw counts add up to its size.
TEST(SparseResplit, PiecesLaidInOrderGiveTheImageAtAnyLimit) {
  ScratchDir dir;
  // The fixed seed makes a failing round repeat exactly; inserting another draw changes all the
  // images after it.
  std::mt19937 random(31);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Rounds 2, 5, 8 and 11 use small blocks and rounds 3, 7 and 11 wide headers, so round 11
    // covers both together.
    const std::uint32_t block = round % 3 == 2 ? 1024 : BLOCK;
    std::vector<ExpectedChunk> chunks;
    std::uint32_t total = 0;
    for (std::uint32_t i = 0, count = 3 + below(25); i < count; ++i) {
      // Even rounds have short chunks of up to 6 blocks, many of which can share a piece; odd
      // rounds go up to 40, so that single raw chunks get cut several times.
      const std::uint32_t blocks = 1 + below(round % 2 == 0 ? 6 : 40);
      switch (below(7)) {
        case 0:
        case 1:
        case 2: {
          const Bytes data = random_bytes(std::size_t{blocks} * block, random());
          // Built by hand because raw_chunk divides by BLOCK: four blocks of 1024 bytes would be
          // counted as one.
          chunks.push_back({0xCAC1, blocks, 12 + blocks * block, data});
          break;
        }
        case 3:
        case 4: chunks.push_back(fill_chunk(blocks, random())); break;
        case 5: chunks.push_back(dont_care_chunk(blocks)); break;
        default: chunks.push_back(crc_chunk(random())); break;
      }
      if (chunks.back().type != 0xCAC4) total += chunks.back().blocks;
    }
    Bytes image = sparse_bytes(total, chunks);
    // sparse_bytes always writes 4096 as the block size; this has to be corrected before the image
    // is written or expanded.
    store_le32(image, 12, block);
    if (round % 4 == 3) image = widen_headers(image, 8, 4);
    write_file(dir / "image.simg", image);
    // The reference comes from the tests' own reader, so a mistake in the code under test can't
    // hide in both sides of the comparison.
    const Bytes expanded = expand(image);
    const std::uint64_t least = 28 + 12 + 12 + block + 12;
    // The least limit leaves room for a single raw block a piece, and the odd extra bytes check
    // that spare room below a whole block does no harm. An image of three don't-care chunks is
    // only 64 bytes long, hence the max, which keeps the last limit from being refused.
    for (const std::uint64_t limit : {least, least + 1, least + 3 * block + 5, least + 20 * block + 77,
                                      std::max<std::uint64_t>(least, image.size())}) {
      SCOPED_TRACE(limit);
      const Resplit split = resplit_file(dir / "image.simg", limit);
      Bytes laid(expanded.size(), 0);
      std::uint64_t raw = 0;
      for (std::size_t i = 0; i < split.pieces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(split.pieces[i].size(), limit);
        EXPECT_EQ(load_le32(split.pieces[i], 12), block);
        EXPECT_EQ(load_le32(split.pieces[i], 16), total);
        // Throws unless the piece's chunks cover exactly the declared total, which is how each
        // piece is checked to describe all blocks.
        apply_sparse(split.pieces[i], laid);
        raw += split.raw_sizes[i];
      }
      EXPECT_TRUE(laid == expanded);
      // Catches blocks counted twice or not at all, which the comparison above can miss, since
      // writing the same bytes again changes nothing.
      EXPECT_EQ(raw, expanded.size());
    }
  }
}

TEST(SparseResplit, ImagePastFourGibibytesKeepsItsBlocksApart) {
  // 5 GiB of blocks, mostly don't-care: the raw chunk beyond 4 GiB is cut across pieces at
  // block numbers and file offsets past 32 bits of bytes.
  ScratchDir dir;
  const Bytes head = random_bytes(BLOCK, 24);
  const Bytes tail = random_bytes(3 * BLOCK, 25);
  // 262144 blocks of 4096 bytes are 1 GiB, and 1048576 blocks are 4 GiB.
  const std::uint32_t total = 5 * 262144;
  const std::uint32_t gap = 1048576 + 100;  // the tail starts past 4 GiB
  // The head takes block 0, so a gap of gap - 1 blocks puts the tail at block number gap. The file
  // itself stays at about 16 KB.
  write_file(dir / "big.simg", sparse_bytes(total, {raw_chunk(head), dont_care_chunk(gap - 1), raw_chunk(tail),
                                                    fill_chunk(total - gap - 3, 0xFFFFFFFF)}));
  const Resplit split = resplit_file(dir / "big.simg", 28 + 12 + 12 + 2 * BLOCK + 12);
  // Compared as chunk lists, because expanding the image would need a 5 GiB buffer. The limit
  // again holds two raw blocks, so the tail splits 2 + 1, and the fill run still fits behind the
  // last block.
  const std::vector<Bytes> expected = {
      sparse_bytes(total, {raw_chunk(head), dont_care_chunk(total - 1)}),
      sparse_bytes(total, {dont_care_chunk(gap), raw_chunk(Bytes(tail.begin(), tail.begin() + 2 * BLOCK)),
                           dont_care_chunk(total - gap - 2)}),
      sparse_bytes(total, {dont_care_chunk(gap + 2), raw_chunk(Bytes(tail.begin() + 2 * BLOCK, tail.end())),
                           fill_chunk(total - gap - 3, 0xFFFFFFFF)}),
  };
  ASSERT_EQ(split.pieces.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split.pieces[i], expected[i]);
  }
  // The first piece accounts for the head and the whole gap, 1048676 blocks or 4295376896 bytes,
  // which no longer fits 32 bits; hence the widening before the multiplication.
  EXPECT_EQ(split.raw_sizes, (std::vector<std::uint64_t>{std::uint64_t{gap} * BLOCK, 2 * BLOCK,
                                                         std::uint64_t{total - gap - 2} * BLOCK}));
}

}  // namespace
}  // namespace orvek::image
