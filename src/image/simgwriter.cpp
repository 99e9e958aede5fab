/*
 * Turns a stream of blocks into the chunks of one sparse image, appended to a PieceBuffer. Blocks
 * from the write methods pass through open_chunk(), which lets neighbours of the same type and
 * value grow one chunk by counting them in csize_; close_chunk() then completes that chunk's
 * header. Raw data goes out as it arrives, behind a placeholder header, while fill and don't-care
 * chunks put nothing in the buffer until they are closed. The file header is reserved first and
 * filled in by close(), when the totals are known.
 */
#include "image/simgwriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvek::image {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Narrows a count for a header field and throws rather than cut it: 4294967296 would otherwise be
// stored as 0.
std::uint32_t checked_u32(std::uint64_t value, const char* what) {
  if (value > U32_MAX) {
    throw std::length_error(std::string("sparse image too large: ") + what + " " + std::to_string(value) +
                            " does not fit its header");
  }
  return static_cast<std::uint32_t>(value);
}

// Collects header fields lowest byte first whatever the host's byte order, so u16(0xCAC1) stores
// C1 CA. The fields put in must fit in N bytes together.
template <std::size_t N>
class LittleEndian {
 public:
  LittleEndian& u16(std::uint16_t v) { return put(v, 2); }
  LittleEndian& u32(std::uint32_t v) { return put(v, 4); }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), used_}; }

 private:
  LittleEndian& put(std::uint32_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes_[used_++] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  std::array<std::uint8_t, N> bytes_{};
  std::size_t used_ = 0;
};

}  // namespace

SimgWriter::SimgWriter(PieceBuffer& outf, std::uint64_t start_block_offset,
                       std::optional<std::uint64_t> end_block_offset, std::uint32_t blocksize)
    : outf_(outf), start_block_offset_(start_block_offset), end_block_offset_(end_block_offset), blocksize_(blocksize) {
  // A fill chunk repeats a 4-byte value, so a block must hold a whole number of them.
  if (blocksize_ == 0 || blocksize_ % 4 != 0) {
    throw std::invalid_argument("sparse block size must be a positive multiple of 4, not " +
                                std::to_string(blocksize_));
  }
  const std::array<std::uint8_t, SPARSE_HEADER_SIZE> placeholder{};
  outf_.append(placeholder);
  // The leading run counts in nblocks_ too, so that close() can compare nblocks_ with the end
  // offset directly.
  add_dont_care(start_block_offset_);
}

// Completes the waiting block first, then takes whole blocks straight from `data`, then keeps the
// rest. With 4096-byte blocks, 1000 bytes waiting and 8000 new ones, 3096 finish the first block,
// 4096 make a second, 808 wait, and 2 is returned.
std::uint64_t SimgWriter::write(std::span<const std::uint8_t> data) {
  std::uint64_t completed = 0;
  std::size_t used = 0;
  if (!buf_.empty()) {
    used = std::min<std::size_t>(blocksize_ - buf_.size(), data.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(used));
    if (buf_.size() < blocksize_) return 0;
    add_data_block(buf_);
    buf_.clear();
    ++completed;
  }
  for (; data.size() - used >= blocksize_; used += blocksize_, ++completed) {
    add_data_block(data.subspan(used, blocksize_));
  }
  buf_.assign(data.begin() + static_cast<std::ptrdiff_t>(used), data.end());
  return completed;
}

void SimgWriter::write_block(const BlockKind& kind, const FileOrigin& origin) {
  if (!buf_.empty()) throw std::logic_error("a whole block cannot follow bytes of an incomplete one");
  // The empty span is never copied: a raw block is taken from `origin`, and a fill block needs
  // nothing but its value.
  add_block(kind, {}, &origin);
}

void SimgWriter::add_data_block(std::span<const std::uint8_t> block) {
  add_block(classify_block(block), block, nullptr);
}

// A raw block is copied from `block`, or referred to in `origin` when there is one.
void SimgWriter::add_block(const BlockKind& kind, std::span<const std::uint8_t> block, const FileOrigin* origin) {
  const SparseChunkType type = kind.fill ? SparseChunkType::FILL : SparseChunkType::RAW;
  open_chunk(type, kind.fill ? std::optional<std::uint32_t>(kind.value) : std::nullopt);
  if (type == SparseChunkType::RAW) {
    if (origin != nullptr) {
      outf_.append_from_file(origin->file, origin->offset, blocksize_);
    } else {
      outf_.append(block);
    }
  }
  // Counted after open_chunk(), which may have closed the previous chunk and set csize_ to 0.
  ++csize_;
  ++nblocks_;
}

void SimgWriter::write_run(const BlockKind& kind, std::uint64_t count, const FileOrigin& origin) {
  if (!buf_.empty()) throw std::logic_error("a run of blocks cannot follow bytes of an incomplete one");
  const SparseChunkType type = kind.fill ? SparseChunkType::FILL : SparseChunkType::RAW;
  std::uint64_t offset = origin.offset;
  while (count > 0) {
    // One run may span several chunks. With 4096-byte blocks and no chunk open, 1500000 raw blocks
    // become chunks of 1048575 and 451425.
    const std::uint64_t take =
        std::min(count, open_chunk(type, kind.fill ? std::optional<std::uint32_t>(kind.value) : std::nullopt));
    if (type == SparseChunkType::RAW) {
      outf_.append_from_file(origin.file, offset, take * blocksize_);
      offset += take * blocksize_;
    }
    csize_ += take;
    nblocks_ += take;
    count -= take;
  }
}

void SimgWriter::skip(std::uint64_t count) { add_dont_care(count); }

// Makes the open chunk one of `type` and `value` with room for at least one more block,
// closing the one being built when it differs or is full, and returns the blocks it can
// still take. A chunk's block count and a raw chunk's total size are 32-bit fields: a longer
// run goes on in a new chunk.
std::uint64_t SimgWriter::open_chunk(SparseChunkType type, std::optional<std::uint32_t> value) {
  // Header plus data of a raw chunk must fit 32 bits: (4294967295 - 12) / 4096 gives 1048575
  // blocks.
  const std::uint64_t limit =
      type == SparseChunkType::RAW ? (U32_MAX - SPARSE_CHUNK_HEADER_SIZE) / blocksize_ : U32_MAX;
  // csize_ == 0 means that no chunk is open; ctype_ and cval_ may still hold those of the last
  // closed one.
  if (csize_ > 0 && (ctype_ != type || cval_ != value || csize_ >= limit)) close_chunk();
  if (csize_ == 0) {
    if (type == SparseChunkType::RAW) {
      // Remembered because the data follows at once and the block count is known only when the
      // chunk closes.
      raw_header_position_ = outf_.size();
      const std::array<std::uint8_t, SPARSE_CHUNK_HEADER_SIZE> placeholder{};
      outf_.append(placeholder);
    }
    ctype_ = type;
    cval_ = value;
  }
  return limit - csize_;
}

void SimgWriter::add_dont_care(std::uint64_t count) {
  require_no_leftover();
  if (count == 0) return;
  if (ctype_ != SparseChunkType::DONT_CARE) close_chunk();
  ctype_ = SparseChunkType::DONT_CARE;
  cval_.reset();
  // The run is not split at 32 bits as in open_chunk(): the image's total block count has the same
  // limit, so close() could not store a longer one anyway.
  csize_ += count;
  nblocks_ += count;
  npadblocks_ += count;
}

// Both counts are checked before the buffer is touched. A raw header replaces its placeholder,
// while the others are appended, since their chunks have written nothing yet.
void SimgWriter::append_chunk_header(SparseChunkType type, std::uint64_t blocks, std::uint64_t total) {
  LittleEndian<SPARSE_CHUNK_HEADER_SIZE> header;
  header.u16(static_cast<std::uint16_t>(type)).u16(0).u32(checked_u32(blocks, "chunk size"));
  header.u32(checked_u32(total, "chunk total size"));
  if (type == SparseChunkType::RAW) {
    outf_.overwrite(raw_header_position_, header.bytes());
  } else {
    outf_.append(header.bytes());
  }
}

void SimgWriter::close_chunk() {
  // This also covers the start, when ctype_ is still empty and must not be dereferenced below.
  if (csize_ == 0) return;
  switch (*ctype_) {
    case SparseChunkType::RAW:
      // The total includes the header: 3 raw blocks of 4096 bytes give 12 + 12288 = 12300.
      append_chunk_header(*ctype_, csize_, SPARSE_CHUNK_HEADER_SIZE + csize_ * blocksize_);
      break;
    case SparseChunkType::DONT_CARE: append_chunk_header(*ctype_, csize_, SPARSE_CHUNK_HEADER_SIZE); break;
    case SparseChunkType::FILL: {
      append_chunk_header(*ctype_, csize_, SPARSE_CHUNK_HEADER_SIZE + 4);
      LittleEndian<4> value;
      outf_.append(value.u32(*cval_).bytes());
      break;
    }
    case SparseChunkType::CRC32: throw std::logic_error("CRC32 chunks are never built");
  }
  csize_ = 0;
  ++nchunks_;
}

void SimgWriter::require_no_leftover() const {
  if (buf_.empty()) return;
  throw std::runtime_error(std::to_string(buf_.size()) +
                           " leftover bytes (data written must be a multiple of blocksize " +
                           std::to_string(blocksize_) + ")");
}

void SimgWriter::flush() { close_chunk(); }

void SimgWriter::close() {
  require_no_leftover();
  close_chunk();
  // With 100 blocks skipped at the start, 50 written and an end offset of 400, 250 are added here.
  if (end_block_offset_ && *end_block_offset_ > nblocks_) {
    add_dont_care(*end_block_offset_ - nblocks_);
    // The padding must be closed before the header is built, because nchunks_ grows in
    // close_chunk().
    close_chunk();
  }
  LittleEndian<SPARSE_HEADER_SIZE> header;
  header.u32(SPARSE_MAGIC).u16(SPARSE_MAJOR_VERSION).u16(SPARSE_MINOR_VERSION);
  header.u16(SPARSE_HEADER_SIZE).u16(SPARSE_CHUNK_HEADER_SIZE).u32(blocksize_);
  header.u32(checked_u32(nblocks_, "total blocks")).u32(checked_u32(nchunks_, "total chunks"));
  // The last field is the image checksum, left at 0.
  header.u32(0);
  outf_.overwrite(0, header.bytes());
  outf_.rewind();
}

// `blocks` must not be 0, as it is divided by. The percentage is cut, not rounded: 10 raw blocks
// from block 0 take 28 + 12 + 40960 = 41000 bytes, 100.09 percent, printed as 100. Called between
// flush() and close(), it leaves out the final padding.
void print_piece_report(std::ostream& out, std::uint64_t blocks, const SimgWriter& writer) {
  const double ratio = static_cast<double>(writer.tell()) / static_cast<double>(blocks * writer.blocksize()) * 100.0;
  const std::string line = "bytesIo: Wrote " + std::to_string(blocks) + " blocks in " +
                           std::to_string(writer.nchunks()) + " sparse chunks (" +
                           std::to_string(static_cast<long long>(ratio)) + "% compression)\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace orvek::image
