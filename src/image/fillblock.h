// Telling fill blocks (one 32-bit word repeated, zeros above all) from raw ones.
#pragma once

#include <cstdint>
#include <span>

namespace orvek::image {

struct BlockKind {
  bool fill = false;
  std::uint32_t value = 0;  // the repeated word (little-endian) of a fill block

  bool operator==(const BlockKind&) const = default;
};

// The kind of `block`, whose size is a non-zero multiple of 4.
BlockKind classify_block(std::span<const std::uint8_t> block);

}  // namespace orvek::image
