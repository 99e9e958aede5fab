// Joining raw deflate streams (RFC 1951) that were compressed independently into one
// stream: every stream but the last must stop being final and end on a byte boundary.
// The compressor reports neither where its last block begins nor where its bits end, so
// the stream's blocks are walked (symbols decoded, nothing written) to find both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvek::image {

struct DeflateEnd {
  std::uint64_t final_block_bit = 0;  // bit position of the final block's header
  std::uint64_t end_bit = 0;          // bit position just after the final block
};

// Walks the blocks of the complete raw deflate stream at the start of `stream`.
// Throws std::runtime_error when the stream is malformed or ends before its final block.
DeflateEnd find_deflate_end(std::span<const std::uint8_t> stream);

// Makes the complete raw deflate stream in the first `length` bytes of `buffer` continuable:
// its final block becomes non-final and an empty stored block (as a sync flush writes it)
// brings it to a byte boundary. `buffer` needs room for 5 more bytes. Returns the new
// length. Throws as find_deflate_end.
std::size_t make_deflate_continuable(std::span<std::uint8_t> buffer, std::size_t length);

}  // namespace orvek::image
