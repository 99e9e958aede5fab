#include "image/blockclassifier.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "image/imagefile.h"
#include "testfiles.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

constexpr std::size_t BLOCK = 4096;

// Block i of the test image: zeros, random, a repeated non-zero word, or that word with one
// byte changed, in a pattern that does not line up with the classifier's batches.
BlockKind expected_kind(std::size_t i) {
  switch ((i * 7 + i / 13) % 4) {
    case 0: return {true, 0};
    case 2: return {true, 0xDEADBEEF};
    default: return {false, 0};
  }
}

Bytes make_image(std::size_t blocks) {
  Bytes image;
  for (std::size_t i = 0; i < blocks; ++i) {
    Bytes block;
    switch ((i * 7 + i / 13) % 4) {
      case 0: block = Bytes(BLOCK, 0); break;
      case 1: block = random_bytes(BLOCK, static_cast<std::uint32_t>(i)); break;
      default:
        for (std::size_t at = 0; at < BLOCK; at += 4) append_le32(block, 0xDEADBEEF);
        if ((i * 7 + i / 13) % 4 == 3) block[BLOCK - 1 - i % 100] ^= 1;
    }
    image.insert(image.end(), block.begin(), block.end());
  }
  return image;
}

TEST(BlockClassifier, SortsEveryBlockInOrderWhateverTheLookahead) {
  ScratchDir dir;
  const std::size_t blocks = 1500;
  write_file(dir / "image", make_image(blocks));
  ImageFile file(dir / "image");
  for (const std::uint64_t lookahead : {256u, 300u, 4096u}) {
    SCOPED_TRACE(lookahead);
    BlockClassifier classifier(file, blocks, BLOCK, lookahead);
    for (std::size_t i = 0; i < blocks; ++i) {
      const auto kind = classifier.next();
      ASSERT_TRUE(kind.has_value()) << "block " << i;
      EXPECT_EQ(kind->fill, expected_kind(i).fill) << "block " << i;
      EXPECT_EQ(kind->value, expected_kind(i).value) << "block " << i;
    }
    EXPECT_FALSE(classifier.next().has_value());
  }
}

TEST(BlockClassifier, WalkerThatStopsEarlyStopsTheReader) {
  ScratchDir dir;
  write_file(dir / "image", make_image(1200));
  ImageFile file(dir / "image");
  for (int taken : {0, 1, 700}) {
    SCOPED_TRACE(taken);
    BlockClassifier classifier(file, 1200, BLOCK, 256);
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(classifier.next().has_value());
  }  // each classifier ends here with its reader waiting for room or done; none hangs
}

// A file changed after it was opened fails the batch read after the change, and the walker
// gets that failure instead of kinds sorted from a mix of two versions.
TEST(BlockClassifier, FileChangedAfterItWasOpenedReachesTheWalker) {
  ScratchDir dir;
  write_file(dir / "image", make_image(1024));
  ImageFile file(dir / "image");
  std::filesystem::resize_file(dir / "image", 300 * BLOCK);
  BlockClassifier classifier(file, 1024, BLOCK, 256);
  EXPECT_THROW(classifier.next(), ImageChangedError);
}

}  // namespace
}  // namespace orvek::image
