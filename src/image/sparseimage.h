// An image file that is already in Android sparse format: told from a raw image by its
// header, and checked chunk by chunk against that header and the file before any of it goes
// to a device, since a device that meets a malformed image halfway has already written part
// of the partition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/imagefile.h"
#include "image/simgwriter.h"

namespace orvek::image {

// A sparse image whose chunks do not agree with its header or its file. The text names the
// file and the fault ("sparse image PATH is truncated: ...", "... is malformed: ...").
class SparseImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A start of a file with the sparse magic and a header this system cannot read. `kind()` is
// "truncated" or "malformed"; what() says what is wrong, without the file's name.
class SparseHeaderFault : public std::runtime_error {
 public:
  SparseHeaderFault(std::string kind, const std::string& fault) : std::runtime_error(fault), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

struct SparseHeader {
  std::uint16_t file_header_size = SPARSE_HEADER_SIZE;
  std::uint16_t chunk_header_size = SPARSE_CHUNK_HEADER_SIZE;
  std::uint32_t block_size = SPARSE_BLOCK_SIZE;
  std::uint32_t total_blocks = 0;
  std::uint32_t total_chunks = 0;
};

// The header of `first_bytes` (the start of a file) when it begins with the sparse magic;
// nothing when it does not. A file with the magic is a sparse image to the device too, so
// one whose header is not major version 1, a file header of at least 28 bytes, a chunk
// header of at least 12 (longer ones are skipped) and a block size that is a positive
// multiple of 4 throws SparseHeaderFault rather than pass for raw data.
std::optional<SparseHeader> parse_sparse_header(std::span<const std::uint8_t> first_bytes);

// One chunk as the file holds it.
struct SparseChunk {
  SparseChunkType type = SparseChunkType::DONT_CARE;
  std::uint32_t blocks = 0;       // output blocks it stands for (0 for CRC32)
  std::uint64_t data_offset = 0;  // where its body starts in the file
  std::uint32_t value = 0;        // the fill value of a FILL chunk, the checksum of a CRC32
};

// Walks the chunk headers of a sparse image in file order. The bodies are not read, except
// the four bytes of FILL and CRC32 chunks; headers are read in runs of CHUNK_READ_SIZE.
class SparseChunkReader {
 public:
  static constexpr std::size_t CHUNK_READ_SIZE = 64 << 10;

  // `file` must stay open while the reader lives; `header` is the one parsed from it.
  SparseChunkReader(std::shared_ptr<const ImageFile> file, const SparseHeader& header);

  // The next chunk, or nothing after the last one the header counts. Throws
  // SparseImageError when the chunk or, at the end, the image as a whole does not agree with
  // the header and the file; std::runtime_error when the file cannot be read.
  std::optional<SparseChunk> next();

 private:
  std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t length);
  SparseChunk checked_chunk(std::span<const std::uint8_t> head, std::uint64_t offset) const;
  void check_end() const;
  [[noreturn]] void fail(const std::string& kind, const std::string& fault) const;
  std::string where(std::uint64_t offset) const;

  std::shared_ptr<const ImageFile> file_;
  SparseHeader header_;
  std::uint64_t file_size_;
  std::uint64_t offset_;     // of the next chunk header
  std::uint64_t block_ = 0;  // first output block of the next chunk
  std::uint32_t chunks_read_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_offset_ = 0;
  bool ended_ = false;
};

// A regular file in sparse format whose every chunk has been checked.
class SparseImage {
 public:
  // Nothing when `path` is not a sparse image by its header, cannot be opened, or is not a
  // regular file: the raw paths take it then, and report a file they cannot read themselves.
  // Reads every chunk header once. Throws SparseImageError when a chunk does not agree with
  // the header or the file (truncated, counts that do not add up, an unknown chunk type,
  // blocks past the declared total), std::runtime_error when the file cannot be read.
  static std::optional<SparseImage> open(const std::filesystem::path& path);

  const SparseHeader& header() const { return header_; }
  const std::shared_ptr<const ImageFile>& file() const { return file_; }
  // Bytes the image stands for: total blocks times the block size.
  std::uint64_t expanded_size() const { return std::uint64_t{header_.total_blocks} * header_.block_size; }
  // A reader from the first chunk on.
  SparseChunkReader chunks() const { return SparseChunkReader(file_, header_); }

 private:
  SparseImage(std::shared_ptr<const ImageFile> file, const SparseHeader& header)
      : file_(std::move(file)), header_(header) {}

  std::shared_ptr<const ImageFile> file_;
  SparseHeader header_;
};

// Whether `path` begins with the sparse magic, its header readable or not; false when it
// cannot be read. Reads the first bytes only: the chunks are checked by SparseImage::open.
bool is_sparse_image(const std::filesystem::path& path);

}  // namespace orvek::image
