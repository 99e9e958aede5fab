// The deflate compressors behind the gzip writer, and which of them compresses what.
// zlib is the measure of every level: its output size is what a level promises. At levels 1
// to 3, ISA-L compresses several times faster than zlib and close to its size on partition
// images (programs, libraries, compressed documents), but 5 to 8 % larger on some text. So a
// run of data goes to ISA-L at the first of its levels, from the asked level up to its
// highest (3), whose output of a sample of the run is within MAX_ISAL_EXCESS_PERCENT of
// zlib's at the asked level, and to libdeflate when none is. Levels 0 and 4 to 9 go to
// libdeflate: ISA-L has nothing that small. Runs shorter than SHORT_INPUT go to zlib itself,
// which codes them in fixed-Huffman blocks where the others store them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image/memorypiece.h"

namespace orvek::image {

inline constexpr std::size_t SHORT_INPUT = 64 << 10;
inline constexpr int MAX_ISAL_EXCESS_PERCENT = 3;

// One thread's compressors for one level; not shared between threads.
class DeflateEngine {
 public:
  // Throws std::invalid_argument for a level outside 0..9, std::bad_alloc when memory runs out.
  explicit DeflateEngine(int level);
  ~DeflateEngine();
  DeflateEngine(const DeflateEngine&) = delete;
  DeflateEngine& operator=(const DeflateEngine&) = delete;

  // The libraries, with their versions and their own levels, that compress data at `level`
  // (0 to 9), e.g. "isa-l 2.30.0 levels 2 to 3, libdeflate 1.14 level 1, zlib 1.2.13 level 2".
  // Throws std::invalid_argument for a level outside 0..9.
  static std::string identity(int level);

  // Puts the raw deflate stream (RFC 1951) of `data` at the start of `out` (made anew when it
  // could not hold the worst case; its size is left as it was) and returns its length: a complete stream when `final`,
  // else one that is not final and ends on a byte boundary, so that the stream of the data that follows can be joined
  // to it. Throws std::runtime_error when a compressor fails, std::bad_alloc.
  std::size_t deflate(std::span<const std::uint8_t> data, bool final, ByteBuffer& out);

  int level() const;

 private:
  struct Compressors;
  std::unique_ptr<Compressors> compressors_;
};

}  // namespace orvek::image
