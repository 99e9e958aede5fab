// Writes one Android sparse image (format 1.0, little-endian) from a stream of blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "image/fillblock.h"
#include "image/imagefile.h"
#include "image/piecebuffer.h"

namespace orvek::image {

enum class SparseChunkType : std::uint16_t {
  RAW = 0xCAC1,
  FILL = 0xCAC2,
  DONT_CARE = 0xCAC3,
  CRC32 = 0xCAC4,  // never written here
};

inline constexpr std::uint32_t SPARSE_MAGIC = 0xED26FF3A;
inline constexpr std::uint16_t SPARSE_MAJOR_VERSION = 1;
inline constexpr std::uint16_t SPARSE_MINOR_VERSION = 0;
inline constexpr std::uint16_t SPARSE_HEADER_SIZE = 28;
inline constexpr std::uint16_t SPARSE_CHUNK_HEADER_SIZE = 12;
inline constexpr std::uint32_t SPARSE_BLOCK_SIZE = 4096;

// Where a block handed to SimgWriter::write_block lies in its file: a raw block is then kept
// as a reference to the file instead of a copy.
struct FileOrigin {
  std::shared_ptr<const ImageFile> file;
  std::uint64_t offset = 0;
};

// Calling order: constructor, any number of `write`, `flush`, `close`; nothing is written
// after `flush`. The writer does not own `outf`, which must outlive it.
class SimgWriter {
 public:
  // Reserves the header and opens a don't-care run of `start_block_offset` blocks. When
  // `end_block_offset` is set, `close` pads the image with don't-care blocks up to it.
  // Throws std::invalid_argument when `blocksize` is 0 or not a multiple of 4.
  explicit SimgWriter(PieceBuffer& outf, std::uint64_t start_block_offset = 0,
                      std::optional<std::uint64_t> end_block_offset = std::nullopt,
                      std::uint32_t blocksize = SPARSE_BLOCK_SIZE);

  // Adds `data`, gathered into blocks; bytes of an incomplete block wait for the next call.
  // Returns the number of whole blocks this call completed.
  std::uint64_t write(std::span<const std::uint8_t> data);

  // Adds one whole block whose kind is known already, read from `origin.file` at
  // `origin.offset` (a raw block is referred to there). Throws std::logic_error when bytes
  // of an incomplete block are waiting.
  void write_block(const BlockKind& kind, const FileOrigin& origin);

  // Adds `count` blocks of one kind: as many fill blocks of `kind.value`, or raw blocks that
  // lie one after another in `origin.file` from `origin.offset` on (referred to there).
  // Throws std::logic_error when bytes of an incomplete block are waiting.
  void write_run(const BlockKind& kind, std::uint64_t count, const FileOrigin& origin);

  // Adds `count` don't-care blocks. Throws as write_run.
  void skip(std::uint64_t count);

  // Bytes written so far.
  std::uint64_t tell() const { return outf_.size(); }

  // Closes the chunk being built.
  void flush();

  // Finishes the image: pads it to `end_block_offset`, writes the header, and leaves `outf`
  // positioned at its first byte. Throws std::runtime_error when bytes of an incomplete
  // block are waiting ("N leftover bytes (...)") and std::length_error when a count does
  // not fit the header.
  void close();

  std::uint64_t nchunks() const { return nchunks_; }
  std::uint64_t nblocks() const { return nblocks_; }
  std::uint64_t npadblocks() const { return npadblocks_; }
  std::uint32_t blocksize() const { return blocksize_; }

 private:
  void add_data_block(std::span<const std::uint8_t> block);
  std::uint64_t open_chunk(SparseChunkType type, std::optional<std::uint32_t> value);
  void add_block(const BlockKind& kind, std::span<const std::uint8_t> block, const FileOrigin* origin);
  void add_dont_care(std::uint64_t count);
  void close_chunk();
  void require_no_leftover() const;
  void append_chunk_header(SparseChunkType type, std::uint64_t blocks, std::uint64_t total);

  PieceBuffer& outf_;
  std::uint64_t start_block_offset_;
  std::optional<std::uint64_t> end_block_offset_;
  std::uint32_t blocksize_;
  std::uint64_t nchunks_ = 0;
  std::uint64_t nblocks_ = 0;
  std::uint64_t npadblocks_ = 0;
  std::optional<SparseChunkType> ctype_;
  std::optional<std::uint32_t> cval_;
  std::uint64_t csize_ = 0;
  std::vector<std::uint8_t> buf_;
  std::uint64_t raw_header_position_ = 0;
};

// Prints the report line of a finished piece on `out` in one write: "bytesIo: Wrote N blocks
// in C sparse chunks (P% compression)", with the `blocks` the piece carries, the writer's
// chunks so far and its output over those blocks' bytes, in whole percent.
void print_piece_report(std::ostream& out, std::uint64_t blocks, const SimgWriter& writer);

}  // namespace orvek::image
