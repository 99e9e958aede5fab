#include "image/sparseimage.h"
#include "base/pathtext.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "image/littleendian.h"

namespace orvek::image {

namespace {

// Offsets of the file header's fields.
constexpr std::size_t MAGIC_AT = 0;
constexpr std::size_t MAJOR_VERSION_AT = 4;
// Bytes 6 and 7, the minor version, are not read, so any minor version is accepted.
constexpr std::size_t FILE_HEADER_SIZE_AT = 8;
constexpr std::size_t CHUNK_HEADER_SIZE_AT = 10;
constexpr std::size_t BLOCK_SIZE_AT = 12;
constexpr std::size_t TOTAL_BLOCKS_AT = 16;
constexpr std::size_t TOTAL_CHUNKS_AT = 20;
// Offsets of the chunk header's fields.
constexpr std::size_t CHUNK_TYPE_AT = 0;
// The two reserved bytes after the type are skipped unchecked.
constexpr std::size_t CHUNK_BLOCKS_AT = 4;
constexpr std::size_t CHUNK_TOTAL_SIZE_AT = 8;
// The body of a FILL chunk (its value) and of a CRC32 chunk (its checksum).
constexpr std::uint32_t WORD_BODY_SIZE = 4;

const char* type_name(SparseChunkType type) {
  switch (type) {
    case SparseChunkType::RAW: return "RAW";
    case SparseChunkType::FILL: return "FILL";
    case SparseChunkType::DONT_CARE: return "DONT_CARE";
    case SparseChunkType::CRC32: return "CRC32";
  }
  return "?";
}

// A range test is enough because the four values follow one another, 0xCAC1 to 0xCAC4.
bool is_known_type(std::uint16_t type) {
  return type >= static_cast<std::uint16_t>(SparseChunkType::RAW) &&
         type <= static_cast<std::uint16_t>(SparseChunkType::CRC32);
}

std::string hex16(std::uint16_t value) {
  // Holds "0x", four digits and the closing null, 7 characters in all.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The file at `path` opened when it is a regular one; nothing otherwise, nor when it cannot be
// opened. A pipe is never opened here: its writer would meet a reader that goes away.
std::shared_ptr<const ImageFile> open_regular(const std::filesystem::path& path) {
  // With an error code, a path that cannot be examined counts as not regular instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  try {
    auto file = std::make_shared<const ImageFile>(path);
    // Asked again of the opened file, since the path may have come to name something else after
    // the test above. Callers rely on this when they dereference regular_size().
    return file->regular_size() ? file : nullptr;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// The header at the start of `file`, when it is a sparse one.
std::optional<SparseHeader> read_sparse_header(const ImageFile& file) {
  std::array<std::uint8_t, SPARSE_HEADER_SIZE> first{};
  const std::size_t got = file.read_at(0, first);
  // A file shorter than the header yields fewer bytes; passing just those lets the parser tell a
  // cut header from a full one.
  return parse_sparse_header(std::span(first).first(got));
}

std::string image_error_text(const std::filesystem::path& path, const std::string& kind, const std::string& fault) {
  return "sparse image " + base::utf8_of_path(path) + " is " + kind + ": " + fault;
}

}  // namespace

// Returns nothing when the magic is absent, as the data is then simply of another format. Once the
// magic matches, any fault throws instead.
std::optional<SparseHeader> parse_sparse_header(std::span<const std::uint8_t> first_bytes) {
  // The length is tested first because the load reads four bytes.
  if (first_bytes.size() < sizeof(std::uint32_t) || load_le32(first_bytes.data() + MAGIC_AT) != SPARSE_MAGIC) {
    return std::nullopt;
  }
  if (first_bytes.size() < SPARSE_HEADER_SIZE) {
    throw SparseHeaderFault("truncated", "it ends after " + std::to_string(first_bytes.size()) + " bytes, inside its " +
                                             std::to_string(SPARSE_HEADER_SIZE) + "-byte header");
  }
  const std::uint8_t* p = first_bytes.data();
  SparseHeader header;
  header.file_header_size = load_le16(p + FILE_HEADER_SIZE_AT);
  header.chunk_header_size = load_le16(p + CHUNK_HEADER_SIZE_AT);
  header.block_size = load_le32(p + BLOCK_SIZE_AT);
  header.total_blocks = load_le32(p + TOTAL_BLOCKS_AT);
  header.total_chunks = load_le32(p + TOTAL_CHUNKS_AT);
  const auto bad = [](const std::string& fault) { return SparseHeaderFault("malformed", fault); };
  const std::uint16_t major = load_le16(p + MAJOR_VERSION_AT);
  if (major != SPARSE_MAJOR_VERSION) throw bad("major version " + std::to_string(major) + ", only 1 is known");
  // Larger sizes than the known ones are accepted here and below; the reader steps by the declared
  // sizes and so passes over the extra bytes.
  if (header.file_header_size < SPARSE_HEADER_SIZE) {
    throw bad("its header size is " + std::to_string(header.file_header_size) + " bytes, less than 28");
  }
  if (header.chunk_header_size < SPARSE_CHUNK_HEADER_SIZE) {
    throw bad("its chunk header size is " + std::to_string(header.chunk_header_size) + " bytes, less than 12");
  }
  if (header.block_size == 0 || header.block_size % 4 != 0) {
    throw bad("its block size is " + std::to_string(header.block_size) + ", not a positive multiple of 4");
  }
  return header;
}

// The size is read through file_ because the parameter has been moved from by then, so file_ must
// be initialised before file_size_. The first chunk starts at the declared header size, not at 28.
SparseChunkReader::SparseChunkReader(std::shared_ptr<const ImageFile> file, const SparseHeader& header)
    : file_(std::move(file)),
      header_(header),
      file_size_(file_->regular_size().value_or(0)),
      offset_(header.file_header_size) {}

std::optional<SparseChunk> SparseChunkReader::next() {
  if (ended_) return std::nullopt;
  // The declared count ends the walk, not the file size. ended_ is set before the final check, so
  // after a failure there later calls return nothing.
  if (chunks_read_ == header_.total_chunks) {
    ended_ = true;
    check_end();
    return std::nullopt;
  }
  // Counted before the checks, so that messages number the chunks from 1.
  ++chunks_read_;
  // Asks for the word after the header as well, which saves a second read for a fill value. Fewer
  // bytes are fine as long as the header is whole: a last DONT_CARE chunk has nothing behind it.
  const std::span<const std::uint8_t> head = bytes_at(offset_, header_.chunk_header_size + WORD_BODY_SIZE);
  if (head.size() < header_.chunk_header_size) {
    fail("truncated", where(offset_) + " ends past the end of the file (" + std::to_string(file_size_) + " bytes)");
  }
  const SparseChunk chunk = checked_chunk(head, offset_);
  // The size was just checked to be header plus body, so this lands on the next header: 3 raw
  // blocks of 4096 bytes at byte 28 take 12300 bytes, and the next chunk is at 12328.
  offset_ += load_le32(head.data() + CHUNK_TOTAL_SIZE_AT);
  block_ += chunk.blocks;
  return chunk;
}

// The chunk at `offset` whose header (and word body, when the file holds it) is `head`,
// checked against the header and the file; the caller has made sure the header is whole.
SparseChunk SparseChunkReader::checked_chunk(std::span<const std::uint8_t> head, std::uint64_t offset) const {
  const std::uint16_t type_value = load_le16(head.data() + CHUNK_TYPE_AT);
  if (!is_known_type(type_value)) {
    fail("malformed", where(offset) + " has the unknown type " + hex16(type_value));
  }
  SparseChunk chunk;
  chunk.type = static_cast<SparseChunkType>(type_value);
  chunk.blocks = load_le32(head.data() + CHUNK_BLOCKS_AT);
  chunk.data_offset = offset + header_.chunk_header_size;
  const std::uint32_t total_size = load_le32(head.data() + CHUNK_TOTAL_SIZE_AT);
  std::uint64_t expected_size = header_.chunk_header_size;
  if (chunk.type == SparseChunkType::RAW) {
    // Multiplied in 64 bits: 1048576 blocks of 4096 bytes would wrap to 0 in 32 bits, and a raw
    // chunk that gives its size as a bare header would pass.
    expected_size += std::uint64_t{chunk.blocks} * header_.block_size;
  } else if (chunk.type != SparseChunkType::DONT_CARE) {
    expected_size += WORD_BODY_SIZE;
  }
  if (total_size != expected_size) {
    fail("malformed", where(offset) + ", " + type_name(chunk.type) + " of " + std::to_string(chunk.blocks) +
                          " blocks, gives its size as " + std::to_string(total_size) + " bytes instead of " +
                          std::to_string(expected_size));
  }
  if (chunk.type == SparseChunkType::CRC32 && chunk.blocks != 0) {
    fail("malformed",
         where(offset) + ", CRC32, stands for " + std::to_string(chunk.blocks) + " blocks instead of none");
  }
  if (offset + total_size > file_size_) {
    fail("truncated", where(offset) + " ends at byte " + std::to_string(offset + total_size) +
                          ", past the end of the file (" + std::to_string(file_size_) + " bytes)");
  }
  if (block_ + chunk.blocks > header_.total_blocks) {
    fail("malformed", where(offset) + " reaches block " + std::to_string(block_ + chunk.blocks) + ", past the " +
                          std::to_string(header_.total_blocks) + " blocks the header declares");
  }
  if (chunk.type == SparseChunkType::FILL || chunk.type == SparseChunkType::CRC32) {
    // The file size check above has to come first: it establishes that the file holds the word
    // behind the header.
    chunk.value = load_le32(head.data() + header_.chunk_header_size);
  }
  return chunk;
}

// Catches what the checks on single chunks cannot: too few blocks in total, or bytes left over
// after the last chunk.
void SparseChunkReader::check_end() const {
  if (block_ != header_.total_blocks) {
    fail("malformed", "its " + std::to_string(header_.total_chunks) + " chunks stand for " + std::to_string(block_) +
                          " blocks, the header declares " + std::to_string(header_.total_blocks));
  }
  if (offset_ != file_size_) {
    fail("malformed", "the header declares " + std::to_string(header_.total_chunks) + " chunks, but " +
                          std::to_string(file_size_ - offset_) + " more bytes follow the last of them");
  }
}

// Up to `length` bytes at `offset`, fewer only where the file ends. Headers are read in runs,
// so that images of many small chunks cost one read per run instead of one per chunk.
std::span<const std::uint8_t> SparseChunkReader::bytes_at(std::uint64_t offset, std::size_t length) {
  const std::uint64_t buffered_end = buffer_offset_ + buffer_.size();
  // A buffer that reaches the end of the file also serves requests running past it, since another
  // read would bring nothing more.
  const bool held = offset >= buffer_offset_ && (offset + length <= buffered_end || buffered_end == file_size_);
  if (!held) {
    buffer_.resize(std::max(CHUNK_READ_SIZE, length));
    // The first resize makes room and this one trims the buffer to what was read. Spans returned
    // earlier are no longer valid after it.
    buffer_.resize(file_->read_at(offset, buffer_));
    buffer_offset_ = offset;
  }
  // Clamped so that an offset past the end gives an empty span. With the buffer holding all of a
  // 5000-byte file, 16 bytes asked for at 4988 come back as 12.
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset - buffer_offset_, buffer_.size()));
  return std::span<const std::uint8_t>(buffer_).subspan(skip, std::min(length, buffer_.size() - skip));
}

std::string SparseChunkReader::where(std::uint64_t offset) const {
  return "chunk " + std::to_string(chunks_read_) + " of " + std::to_string(header_.total_chunks) + " (at byte " +
         std::to_string(offset) + ")";
}

// Always throws; the checks above count on it and go on without a return.
void SparseChunkReader::fail(const std::string& kind, const std::string& fault) const {
  throw SparseImageError(image_error_text(file_->path(), kind, fault));
}

// Returns nothing for a file that is not regular, cannot be opened or lacks the magic, and throws
// for one that has the magic but is damaged.
std::optional<SparseImage> SparseImage::open(const std::filesystem::path& path) {
  std::shared_ptr<const ImageFile> file = open_regular(path);
  if (!file) return std::nullopt;
  std::optional<SparseHeader> header;
  try {
    header = read_sparse_header(*file);
  } catch (const SparseHeaderFault& fault) {
    throw SparseImageError(image_error_text(path, fault.kind(), fault.what()));
  }
  if (!header) return std::nullopt;
  // Parsing saw no more than the first 28 bytes, while the declared header may be longer than the
  // whole file.
  if (header->file_header_size > *file->regular_size()) {
    throw SparseImageError(image_error_text(path, "truncated",
                                            "its header of " + std::to_string(header->file_header_size) +
                                                " bytes ends past the end of the file (" +
                                                std::to_string(*file->regular_size()) + " bytes)"));
  }
  SparseChunkReader reader(file, *header);
  // The chunks are dropped: the loop runs for its checks, and the first fault leaves by exception.
  while (reader.next()) {
  }
  return SparseImage(std::move(file), *header);
}

// Looks at the header alone, so a true result does not mean that open() will succeed.
bool is_sparse_image(const std::filesystem::path& path) {
  const std::shared_ptr<const ImageFile> file = open_regular(path);
  try {
    return file && read_sparse_header(*file).has_value();
  } catch (const SparseHeaderFault&) {
    // This fault is thrown after the magic matched, so the file counts as sparse and open() can
    // report what is wrong with it.
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace orvek::image
