#include "image/fillblock.h"

#include <cstring>

#include "image/littleendian.h"

namespace orvek::image {

namespace {

// Two 64-bit lanes: SSE2 on any x86-64, NEON on arm64, chosen by the compiler.
using Lanes = std::uint64_t __attribute__((vector_size(16)));
constexpr std::size_t LANES_BYTES = sizeof(Lanes);
// Bytes compared between two looks at the result: two cache lines, so that the loads of a
// line run without waiting for a branch, while raw data (which differs from its first word
// within the first line almost always) still stops at once.
constexpr std::size_t LINE = 128;

bool is_fill_block(std::span<const std::uint8_t> block, std::uint32_t word) {
  std::uint64_t pattern;
  std::memcpy(&pattern, block.data(), 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&pattern) + 4, block.data(), 4);
  const Lanes expected = {pattern, pattern};
  std::size_t at = 0;
  for (; at + LINE <= block.size(); at += LINE) {
    Lanes differs = {0, 0};
    for (std::size_t i = 0; i < LINE; i += LANES_BYTES) {
      Lanes lanes;
      std::memcpy(&lanes, block.data() + at + i, LANES_BYTES);
      differs |= lanes ^ expected;
    }
    if ((differs[0] | differs[1]) != 0) return false;
  }
  for (; at < block.size(); at += 4) {
    if (load_le32(block.data() + at) != word) return false;
  }
  return true;
}

}  // namespace

BlockKind classify_block(std::span<const std::uint8_t> block) {
  const std::uint32_t word = load_le32(block.data());
  return is_fill_block(block, word) ? BlockKind{true, word} : BlockKind{false, 0};
}

}  // namespace orvek::image
