#include "image/fillblock.h"

#include <cstring>

#include "image/littleendian.h"

namespace orvek::image {

namespace {

// Compares in groups of 64 bytes without branching inside a group, so that the compiler can
// vectorise it, and stops at the first group that differs (raw data differs in the first
// group almost always).
bool is_fill_block(std::span<const std::uint8_t> block, std::uint32_t word) {
  std::uint64_t pattern;
  std::memcpy(&pattern, block.data(), 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&pattern) + 4, block.data(), 4);
  constexpr std::size_t GROUP = 64;
  std::size_t at = 0;
  for (; at + GROUP <= block.size(); at += GROUP) {
    std::uint64_t differs = 0;
    for (std::size_t i = 0; i < GROUP; i += 8) {
      std::uint64_t value;
      std::memcpy(&value, block.data() + at + i, 8);
      differs |= value ^ pattern;
    }
    if (differs != 0) return false;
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
