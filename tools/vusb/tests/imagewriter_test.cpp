/*
 * Flashes small images built in memory into a partition file and compares the file's bytes and the
 * running offset with what is expected. Sparse builds Android sparse images and IgMember builds
 * gzip members, while other data counts as raw. The fixture's Flash passes them to FlashImage,
 * which picks the format itself. Raw and gzip pieces continue at the caller's offset and move it
 * on, whereas sparse images place their own blocks and leave it alone. Refused images must leave
 * the file untouched.
 */
#include "daemon/imagewriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testutil.h"

namespace vusb {
namespace {

using test::PutLe16;
using test::PutLe32;

constexpr uint32_t kBlock = 8;  // tiny blocks keep the fixtures readable

// One sparse chunk: blocks is the size it claims in the output, body the bytes stored after its
// header. The two need not agree, which lets the tests build malformed images.
struct Chunk {
  uint16_t type;
  uint32_t blocks;
  std::string body;
};

// Writes a 28-byte file header, then a 12-byte header and the body for each chunk. The size field
// of a chunk counts its own header, so a body of 8 bytes gives 20. total_blocks is written as
// given, even if the chunks add up to something else.
std::string Sparse(uint32_t total_blocks, const std::vector<Chunk>& chunks) {
  std::string image;
  PutLe32(image, 0xed26ff3a);
  PutLe16(image, 1);
  PutLe16(image, 0);
  PutLe16(image, 28);
  PutLe16(image, 12);
  PutLe32(image, kBlock);
  PutLe32(image, total_blocks);
  PutLe32(image, static_cast<uint32_t>(chunks.size()));
  PutLe32(image, 0);
  for (const auto& chunk : chunks) {
    PutLe16(image, chunk.type);
    PutLe16(image, 0);
    PutLe32(image, chunk.blocks);
    PutLe32(image, static_cast<uint32_t>(12 + chunk.body.size()));
    image += chunk.body;
  }
  return image;
}

// One gzip member laid out as the flash server's chunk compressor writes it: FEXTRA with
// the "IG" subfield holding the member's size.
std::string IgMember(const std::string& data) {
  z_stream stream{};
  // Negative window bits give bare deflate data without a zlib wrapper, since the gzip header and
  // trailer are added by hand below.
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string deflated(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  // One call is enough because the output buffer was sized with deflateBound.
  deflate(&stream, Z_FINISH);
  deflated.resize(stream.total_out);
  deflateEnd(&stream);
  // Ten fixed header bytes, the extra field's length (8), then "IG" and its data length (4). The
  // length 16 is passed because the literal contains NUL bytes.
  std::string member("\x1f\x8b\x08\x04\0\0\0\0\x02\xff\x08\x00IG\x04\x00", 16);
  // The whole member: 16 bytes above plus this 4-byte field, the deflated data, and the 8-byte
  // trailer of CRC and uncompressed length.
  PutLe32(member, static_cast<uint32_t>(20 + deflated.size() + 8));
  member += deflated;
  PutLe32(member,
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  PutLe32(member, static_cast<uint32_t>(data.size()));
  return member;
}

class ImageWriterTest : public ::testing::Test {
 protected:
  Partition Make(uint64_t size) { return Partition("p", dir_.path() + "/p.img", size); }
  std::string Contents() { return test::ReadFile(dir_.path() + "/p.img"); }
  // The offset is both input and output: it says where the piece starts, and an accepted raw or
  // gzip piece moves it to its end.
  FlashOutcome Flash(Partition& partition, uint64_t& offset, const std::string& data) {
    return FlashImage(partition, offset, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  test::TempDir dir_;
};

TEST_F(ImageWriterTest, SparseChunksLandAtTheirBlockOffsets) {
  Partition partition = Make(64);
  // Old contents other than zero show that the skipped blocks are left alone. With 8-byte blocks
  // the raw chunk covers bytes 0 to 7, the skip 8 to 23, the fill 24 to 39 and the last raw chunk
  // 40 to 47; the CRC chunk takes no room.
  std::string old(64, 'o');
  partition.Write(0, old.data(), old.size());
  std::string fill;
  PutLe32(fill, 0x44434241);  // "ABCD"
  std::string crc;
  PutLe32(crc, 0);
  std::string image = Sparse(
      6, {{0xcac1, 1, "rawblock"}, {0xcac3, 2, ""}, {0xcac2, 2, fill}, {0xcac4, 0, crc}, {0xcac1, 1, "lastone!"}});
  uint64_t offset = 5;
  FlashOutcome outcome = Flash(partition, offset, image);
  EXPECT_EQ(outcome.kind, ImageKind::Sparse);
  EXPECT_EQ(offset, 5u) << "sparse images carry their own offsets";
  EXPECT_EQ(Contents(), "rawblock" + std::string(16, 'o') + "ABCDABCDABCDABCD" + "lastone!" + std::string(16, 'o'));
}

TEST_F(ImageWriterTest, MalformedSparseImagesAreRefusedBeforeAnyWrite) {
  std::string fill;
  PutLe32(fill, 0x01010101);
  // Some cases begin with a valid raw chunk, so writing while still checking would leave
  // "rawblock" behind. The truncated one keeps the 28 + 12 header bytes and 4 bytes of body where
  // 8 are declared.
  struct Case {
    const char* what;
    std::string image;
    const char* reason;
  } cases[] = {
      {"larger than the partition", Sparse(9, {{0xcac3, 9, ""}}), "image too large for partition"},
      {"raw body of the wrong size", Sparse(2, {{0xcac1, 1, "rawblock"}, {0xcac1, 1, "short"}}),
       "sparse raw chunk size mismatch"},
      {"unknown chunk type", Sparse(2, {{0xcac1, 1, "rawblock"}, {0xcac9, 1, ""}}), "unknown sparse chunk type"},
      {"chunks beyond the image", Sparse(1, {{0xcac1, 1, "rawblock"}, {0xcac2, 1, fill}}),
       "sparse chunks exceed the image size"},
      {"truncated chunk list", Sparse(2, {{0xcac1, 1, "rawblock"}}).substr(0, 40) + std::string(4, '\0'),
       "sparse chunk truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Partition partition = Make(64);
    uint64_t offset = 0;
    try {
      Flash(partition, offset, c.image);
      ADD_FAILURE() << "accepted";
    } catch (const FlashRefused& refused) {
      EXPECT_STREQ(refused.what(), c.reason);
    }
    EXPECT_EQ(Contents(), std::string(64, '\0')) << "nothing may be written";
  }
}

TEST_F(ImageWriterTest, RawAndGzipPiecesFollowOneAnotherAtTheRunningOffset) {
  Partition partition = Make(32);
  uint64_t offset = 0;
  FlashOutcome first = Flash(partition, offset, "0123456789");
  // The offset counts expanded bytes: 8 + 3 from the two members take it from 10 to 21, whatever
  // their compressed size.
  FlashOutcome second = Flash(partition, offset, IgMember("abcdefgh") + IgMember("ijk"));
  FlashOutcome third = Flash(partition, offset, "XYZ");
  EXPECT_EQ(first.kind, ImageKind::Raw);
  EXPECT_EQ(second.kind, ImageKind::Gzip);
  EXPECT_EQ(second.offset, 10u);
  EXPECT_EQ(second.written, 11u);
  EXPECT_EQ(third.offset, 21u);
  EXPECT_EQ(offset, 24u);
  EXPECT_EQ(Contents(), "0123456789abcdefghijkXYZ" + std::string(8, '\0'));
}

TEST_F(ImageWriterTest, GzipWithoutTheIgFieldIsRawData) {
  std::string member = IgMember("payload");
  // Index 12 follows the ten fixed header bytes and the two-byte extra length.
  member[12] = 'X';  // the subfield is no longer "IG"
  EXPECT_EQ(DetectImageKind(reinterpret_cast<const uint8_t*>(member.data()), member.size()), ImageKind::Raw);
}

TEST_F(ImageWriterTest, PiecesThatDoNotFitAreRefused) {
  // The partition has 16 bytes. Seven bytes fit on their own, but not from offset 10, where they
  // would end at 17.
  struct Case {
    const char* what;
    uint64_t start;
    std::string data;
  } cases[] = {
      {"raw one byte too long", 0, std::string(17, 'r')},
      {"raw behind earlier pieces", 10, std::string(7, 'r')},
      {"gzip expanding past the end", 0, IgMember(std::string(17, 'g'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Partition partition = Make(16);
    uint64_t offset = c.start;
    EXPECT_THROW(Flash(partition, offset, c.data), FlashRefused);
    EXPECT_EQ(offset, c.start);
    EXPECT_EQ(Contents(), std::string(16, '\0'));
  }
}

// Nothing of a download with a corrupt member is written, not even the good members before it.
TEST_F(ImageWriterTest, CorruptGzipDataIsRefused) {
  std::string corrupt = IgMember(std::string(100, 'z'));
  // The trailer is the last 8 bytes, CRC first, so this changes the CRC's lowest byte.
  corrupt[corrupt.size() - 8] ^= 0x55;  // CRC no longer matches
  const std::string good = IgMember(std::string(100, 'g'));
  // Even three members expand to only 300 of the 512 bytes, so size cannot be the reason for the
  // refusal.
  for (const std::string& download : {corrupt, good + corrupt, good + good + corrupt}) {
    Partition partition = Make(512);
    uint64_t offset = 0;
    EXPECT_THROW(Flash(partition, offset, download), FlashRefused);
    EXPECT_EQ(Contents(), std::string(512, '\0'));
  }
}

}  // namespace
}  // namespace vusb
