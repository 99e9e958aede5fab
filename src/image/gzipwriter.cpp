#include "image/gzipwriter.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sizes.h"
#include "image/deflatejoin.h"
#include "image/zeroruns.h"

namespace orvek::image {

namespace {

constexpr std::size_t MIN_SEGMENT = base::MIB;
constexpr std::size_t SHORT_INPUT = 64 << 10;
// Enough runs per thread that a slow one does not leave the others idle for long, few
// enough that the restarted dictionaries cost next to nothing in size.
constexpr std::size_t SEGMENTS_PER_THREAD = 8;
constexpr std::size_t CONTINUATION_BYTES = 5;
constexpr std::size_t MEMBER_HEADER_SIZE = 20;
constexpr std::size_t MEMBER_TRAILER_SIZE = 8;
constexpr int COMPRESSOR_DEFAULT_LEVEL = 6;

struct Segment {
  std::span<const std::uint8_t> data;
  bool ends_member = false;
  ByteBuffer out;
  std::uint32_t crc = 0;
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// The fast compressor's level for a zlib level: the fastest one whose output stays within a
// few percent of zlib's at that level. On partition images (binaries, text, zeros) its level
// 1 comes out a little smaller than zlib's level 2 in under half the time (on plain text, 1%
// larger); higher levels are taken as they are.
int fast_compressor_level(int zlib_level) { return zlib_level == 2 ? 1 : zlib_level; }

Compressor make_compressor(int level) {
  Compressor compressor(libdeflate_alloc_compressor(fast_compressor_level(level)));
  if (!compressor) throw std::bad_alloc();
  return compressor;
}

// zlib's deflate with its usual settings (memory level 9, 32 KiB window, default strategy).
std::size_t zlib_deflate(int level, std::span<const std::uint8_t> in, ByteBuffer& out) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  out = ByteBuffer(deflateBound(&stream, static_cast<uLong>(in.size())) + CONTINUATION_BYTES);
  stream.next_in = const_cast<Bytef*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = out.writable().data();
  stream.avail_out = static_cast<uInt>(out.capacity());
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t length = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return length;
}

// Room for the streams of `parts`, each continuable.
std::size_t deflate_bound(libdeflate_compressor* compressor, const std::vector<ZeroRunPart>& parts,
                          const ZeroBlockStreams& zeros) {
  const std::size_t zero_block = std::max(zeros.final.size(), zeros.continuable.size());
  std::size_t bound = 0;
  for (const ZeroRunPart& part : parts) {
    bound += part.zero_blocks > 0 ? part.zero_blocks * zero_block
                                  : libdeflate_deflate_compress_bound(compressor, part.data.size()) + CONTINUATION_BYTES;
  }
  return bound;
}

// Data through the compressor, each run of whole zero blocks as the ready-made stream of one
// block repeated: every part's stream but the last is continuable, the last is final when
// `final` asks for it.
std::size_t libdeflate_deflate(libdeflate_compressor* compressor, int level, std::span<const std::uint8_t> in,
                               bool final, ByteBuffer& out) {
  const std::vector<ZeroRunPart> parts = split_zero_runs(in);
  const ZeroBlockStreams& zeros = zero_block_streams(compressor, level);
  out = ByteBuffer(deflate_bound(compressor, parts, zeros));
  const std::span<std::uint8_t> room = out.writable();
  std::size_t used = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool ends = final && i + 1 == parts.size();
    if (parts[i].zero_blocks > 0) {
      for (std::size_t block = 0; block < parts[i].zero_blocks; ++block) {
        const auto& stream = ends && block + 1 == parts[i].zero_blocks ? zeros.final : zeros.continuable;
        std::memcpy(room.data() + used, stream.data(), stream.size());
        used += stream.size();
      }
      continue;
    }
    const std::span<const std::uint8_t> data = parts[i].data;
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, data.size());
    std::size_t length = libdeflate_deflate_compress(compressor, data.data(), data.size(), room.data() + used, bound);
    if (length == 0) throw std::runtime_error("deflate output larger than its bound");
    if (!ends) length = make_deflate_continuable(room.subspan(used), length);
    used += length;
  }
  return used;
}

void deflate_segment(libdeflate_compressor* compressor, int level, Segment& segment) {
  // Short inputs go to zlib, which codes them in fixed-Huffman blocks where the fast
  // compressor stores them; the bytes then match what zlib users expect.
  std::size_t length = 0;
  if (segment.data.size() < SHORT_INPUT) {
    length = zlib_deflate(level, segment.data, segment.out);
    if (!segment.ends_member) length = make_deflate_continuable(segment.out.writable(), length);
  } else {
    length = libdeflate_deflate(compressor, level, segment.data, segment.ends_member, segment.out);
  }
  segment.out.set_size(length);
  segment.crc = libdeflate_crc32(0, segment.data.data(), segment.data.size());
}

// Runs the segments on `threads` threads, the caller's included.
class SegmentRunner {
 public:
  SegmentRunner(std::vector<Segment>& segments, int level, std::stop_token stop)
      : segments_(segments), level_(level), stop_(std::move(stop)) {}

  void run(std::size_t threads) {
    {
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back([this] { work(); });
      work();
    }
    if (failure_) std::rethrow_exception(failure_);
    if (stop_.stop_requested()) throw CompressionStopped();
  }

 private:
  void work() {
    try {
      Compressor compressor = make_compressor(level_);
      for (;;) {
        if (stop_.stop_requested() || failed_.load()) return;
        const std::size_t index = next_.fetch_add(1);
        if (index >= segments_.size()) return;
        deflate_segment(compressor.get(), level_, segments_[index]);
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_ = true;
    }
  }

  std::vector<Segment>& segments_;
  int level_;
  std::stop_token stop_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

std::size_t segments_for(std::size_t length, std::size_t threads) {
  if (threads <= 1 || length < 2 * MIN_SEGMENT) return 1;
  return std::min(threads * SEGMENTS_PER_THREAD, length / MIN_SEGMENT);
}

std::vector<Segment> cut_into_segments(std::span<const std::uint8_t> data, std::uint64_t blocksize,
                                       std::size_t threads) {
  std::vector<Segment> segments;
  std::size_t member_start = 0;
  do {
    const std::size_t member_length =
        static_cast<std::size_t>(std::min<std::uint64_t>(blocksize, data.size() - member_start));
    const std::size_t count = segments_for(member_length, threads);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = member_start + member_length * i / count;
      const std::size_t to = member_start + member_length * (i + 1) / count;
      segments.push_back({data.subspan(from, to - from), i + 1 == count, {}, 0});
    }
    member_start += member_length;
  } while (member_start < data.size());
  return segments;
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

ByteBuffer member_header(std::uint64_t member_size) {
  if (member_size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("gzip member of " + std::to_string(member_size) +
                            " bytes does not fit its size field");
  }
  ByteBuffer header(MEMBER_HEADER_SIZE);
  std::uint8_t* h = header.writable().data();
  const std::uint8_t fixed[] = {0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0x02, 0xFF,
                                0x08, 0x00, 0x49, 0x47, 0x04, 0x00};
  std::copy(std::begin(fixed), std::end(fixed), h);
  put_le32(h + 4, static_cast<std::uint32_t>(std::time(nullptr)));
  put_le32(h + 16, static_cast<std::uint32_t>(member_size));
  header.set_size(MEMBER_HEADER_SIZE);
  return header;
}

ByteBuffer member_trailer(std::uint32_t crc, std::uint64_t length) {
  ByteBuffer trailer(MEMBER_TRAILER_SIZE);
  put_le32(trailer.writable().data(), crc);
  put_le32(trailer.writable().data() + 4, static_cast<std::uint32_t>(length));
  trailer.set_size(MEMBER_TRAILER_SIZE);
  return trailer;
}

// Adds the members made of `segments` to `piece`.
void assemble_members(std::vector<Segment>& segments, MemoryPiece& piece) {
  for (std::size_t first = 0; first < segments.size();) {
    std::size_t last = first;
    while (!segments[last].ends_member) ++last;
    std::uint64_t deflate_size = 0, length = 0;
    std::uint32_t crc = 0;
    for (std::size_t i = first; i <= last; ++i) {
      deflate_size += segments[i].out.size();
      crc = i == first ? segments[i].crc
                       : static_cast<std::uint32_t>(crc32_combine(
                             crc, segments[i].crc, static_cast<z_off_t>(segments[i].data.size())));
      length += segments[i].data.size();
    }
    piece.append(member_header(MEMBER_HEADER_SIZE + deflate_size + MEMBER_TRAILER_SIZE));
    for (std::size_t i = first; i <= last; ++i) piece.append(std::move(segments[i].out));
    piece.append(member_trailer(crc, length));
    first = last + 1;
  }
}

}  // namespace

std::unique_ptr<MemoryPiece> compress(std::span<const std::uint8_t> data, int compresslevel,
                                      int thread, std::uint64_t blocksize, std::stop_token stop) {
  if (compresslevel < MIN_GZIP_LEVEL || compresslevel > MAX_GZIP_LEVEL) {
    throw std::invalid_argument("gzip level " + std::to_string(compresslevel) +
                                " is not supported (-1 to 9)");
  }
  if (blocksize == 0) throw std::invalid_argument("gzip block size must not be 0");
  const int level = compresslevel == -1 ? COMPRESSOR_DEFAULT_LEVEL : compresslevel;
  const std::size_t threads = static_cast<std::size_t>(std::max(thread, 1));
  std::vector<Segment> segments = cut_into_segments(data, blocksize, threads);
  SegmentRunner(segments, level, stop).run(std::min(threads, segments.size()));
  auto piece = std::make_unique<MemoryPiece>();
  assemble_members(segments, *piece);
  return piece;
}

}  // namespace orvek::image
