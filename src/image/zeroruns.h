// Long runs of zeros in data to be deflated. Partition images hold a lot of them (free
// space), and the compressor spends as long on a run of zeros as on data; the deflate stream
// of a whole block of zeros is the same every time, so it is made once and repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <libdeflate.h>

#include "base/sizes.h"

namespace orvek::image {

inline constexpr std::size_t ZERO_BLOCK = base::MIB;

// A stretch of data: bytes to compress, or `zero_blocks` whole blocks of zeros.
struct ZeroRunPart {
  std::span<const std::uint8_t> data;
  std::size_t zero_blocks = 0;
};

// `data` cut into stretches of data and runs of whole zero blocks, in order. Blocks are
// counted from the start of `data`; a last partial block is data.
std::vector<ZeroRunPart> split_zero_runs(std::span<const std::uint8_t> data);

// The raw deflate streams of one block of zeros as `compressor` makes them: `final` ends a
// stream, `continuable` is not final and ends on a byte boundary, so that more can follow.
struct ZeroBlockStreams {
  std::vector<std::uint8_t> final;
  std::vector<std::uint8_t> continuable;
};

// Made with `compressor` the first time `level` asks; safe to call from several threads.
const ZeroBlockStreams& zero_block_streams(libdeflate_compressor* compressor, int level);

}  // namespace orvek::image
