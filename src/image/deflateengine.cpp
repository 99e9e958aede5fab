#include "image/deflateengine.h"

#include <isa-l.h>  // ISAL_*_VERSION, with igzip_lib.h
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image/deflatejoin.h"
#include "image/isalcall.h"
#include "image/zeroruns.h"

namespace orvek::image {

namespace {

constexpr std::size_t CONTINUATION_BYTES = 5;
constexpr int ZLIB_MEMORY_LEVEL = 9;
// Enough to tell text from programs, little enough that the sample costs a few percent of a
// run of data at most (zlib takes six times as long as ISA-L).
constexpr std::size_t SAMPLE_BYTES = 64 << 10;
// ISA-L closes a deflate block whenever its level buffer is full. The smaller buffers it
// suggests give more blocks, each with codes fitted to its own data: on partition images 1 %
// smaller output than its default buffer, for a few percent of its speed. One buffer serves
// every level up to its highest.
constexpr std::uint32_t ISAL_LEVEL_BUFFER = ISAL_DEF_LVL3_SMALL;
// ISA-L counts its input in 32 bits; longer runs go in slices.
constexpr std::size_t ISAL_SLICE = std::size_t{1} << 30;

bool isal_compresses(int level) { return level >= 1 && level <= ISAL_DEF_MAX_LEVEL; }

// libdeflate's level 1 comes out a little smaller than zlib's level 2 on partition images, in
// under half the time (on plain text, 1 % larger); its other levels are taken as they are.
int libdeflate_level(int level) { return level == 2 ? 1 : level; }

void check_level(int level) {
  if (level < 0 || level > 9) {
    throw std::invalid_argument("deflate level " + std::to_string(level) + " is not supported (0 to 9)");
  }
}

}  // namespace

std::string DeflateEngine::identity(int level) {
  check_level(level);
  std::string engines;
  if (isal_compresses(level)) {
    engines = "isa-l " + std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) + "." +
              std::to_string(ISAL_PATCH_VERSION) + " levels " + std::to_string(level) + " to " +
              std::to_string(ISAL_DEF_MAX_LEVEL) + ", ";
  }
  return engines + "libdeflate " LIBDEFLATE_VERSION_STRING " level " + std::to_string(libdeflate_level(level)) +
         ", zlib " + zlibVersion() + " level " + std::to_string(level);
}

struct DeflateEngine::Compressors {
  explicit Compressors(int zlib_level) : level(zlib_level) {
    libdeflate = libdeflate_alloc_compressor(libdeflate_level(level));
    if (libdeflate == nullptr) throw std::bad_alloc();
    if (deflateInit2(&zlib, level, Z_DEFLATED, -MAX_WBITS, ZLIB_MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
      libdeflate_free_compressor(libdeflate);
      throw std::bad_alloc();
    }
    if (isal_compresses(level)) {
      isal_buffer.resize(ISAL_LEVEL_BUFFER);
      sample_out.resize(std::max<std::size_t>(libdeflate_deflate_compress_bound(libdeflate, SAMPLE_BYTES),
                                              deflateBound(&zlib, SAMPLE_BYTES)));
    }
  }
  ~Compressors() {
    deflateEnd(&zlib);
    libdeflate_free_compressor(libdeflate);
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;

  std::size_t zlib_deflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  std::optional<std::size_t> isal_deflate(int isal_level, std::span<const std::uint8_t> in, bool final,
                                          std::span<std::uint8_t> out);
  std::size_t libdeflate_deflate(std::span<const std::uint8_t> in, bool final, std::span<std::uint8_t> out);
  std::optional<int> isal_level_close_to_zlib(const std::vector<ZeroRunPart>& parts);
  std::size_t deflate_parts(const std::vector<ZeroRunPart>& parts, bool final, ByteBuffer& out);

  int level;
  libdeflate_compressor* libdeflate = nullptr;
  z_stream zlib{};
  std::vector<std::uint8_t> isal_buffer;
  std::vector<std::uint8_t> sample_out;
};

// A complete stream; `out` has room for deflateBound's count.
std::size_t DeflateEngine::Compressors::zlib_deflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  deflateReset(&zlib);
  zlib.next_in = const_cast<Bytef*>(in.data());
  zlib.avail_in = static_cast<uInt>(in.size());
  zlib.next_out = out.data();
  zlib.avail_out = static_cast<uInt>(out.size());
  if (::deflate(&zlib, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return zlib.total_out;
}

// Nothing when the stream does not fit `out`. Not final, ISA-L ends the stream with a full
// flush: on a byte boundary, with an empty stored block when its last block did not end there.
std::optional<std::size_t> DeflateEngine::Compressors::isal_deflate(int isal_level, std::span<const std::uint8_t> in,
                                                                    bool final, std::span<std::uint8_t> out) {
  std::size_t used = 0;
  for (std::size_t at = 0; at < in.size() || (at == 0 && final);) {
    const std::size_t length = std::min(ISAL_SLICE, in.size() - at);
    const bool ends = final && at + length == in.size();
    // Value-initialised: the init call leaves parts of the internal state as they were, and
    // stale values there change the output (not its validity) from one call to the next.
    isal_zstream stream{};
    isal_deflate_stateless_init(&stream);
    stream.level = static_cast<std::uint32_t>(isal_level);
    stream.level_buf = isal_buffer.data();
    stream.level_buf_size = static_cast<std::uint32_t>(isal_buffer.size());
    stream.next_in = const_cast<std::uint8_t*>(in.data() + at);
    stream.avail_in = static_cast<std::uint32_t>(length);
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size() - used, UINT32_MAX));
    stream.end_of_stream = ends ? 1 : 0;
    stream.flush = ends ? NO_FLUSH : FULL_FLUSH;
    const int status = isal_deflate_stateless_kept(&stream);
    if (status == STATELESS_OVERFLOW) return std::nullopt;
    if (status != COMP_OK) throw std::runtime_error("ISA-L deflate failed: " + std::to_string(status));
    used += stream.total_out;
    at += length;
    if (ends) break;
  }
  return used;
}

std::size_t DeflateEngine::Compressors::libdeflate_deflate(std::span<const std::uint8_t> in, bool final,
                                                           std::span<std::uint8_t> out) {
  const std::size_t bound = libdeflate_deflate_compress_bound(libdeflate, in.size());
  const std::size_t length = libdeflate_deflate_compress(libdeflate, in.data(), in.size(), out.data(), bound);
  if (length == 0) throw std::runtime_error("deflate output larger than its bound");
  return final ? length : make_deflate_continuable(out, length);
}

// The first of ISA-L's levels from `level` up whose output of a sample of the first run of
// data is within MAX_ISAL_EXCESS_PERCENT of zlib's at `level`, or nothing. Zeros say nothing:
// data without any goes to ISA-L at `level`.
std::optional<int> DeflateEngine::Compressors::isal_level_close_to_zlib(const std::vector<ZeroRunPart>& parts) {
  const auto data = std::find_if(parts.begin(), parts.end(), [](const ZeroRunPart& p) { return p.zero_blocks == 0; });
  if (data == parts.end()) return level;
  const auto sample = data->data.first(std::min(SAMPLE_BYTES, data->data.size()));
  const std::size_t zlib_size = zlib_deflate(sample, sample_out);
  for (int isal_level = level; isal_level <= ISAL_DEF_MAX_LEVEL; ++isal_level) {
    const auto isal_size = isal_deflate(isal_level, sample, true, sample_out);
    if (isal_size && *isal_size * 100 <= zlib_size * (100 + MAX_ISAL_EXCESS_PERCENT)) return isal_level;
  }
  return std::nullopt;
}

// Data through the chosen compressor, each run of whole zero blocks as the ready-made stream of
// one block repeated: every part's stream but the last is continuable, the last is final when
// `final` asks for it.
std::size_t DeflateEngine::Compressors::deflate_parts(const std::vector<ZeroRunPart>& parts, bool final,
                                                      ByteBuffer& out) {
  const ZeroBlockStreams& zeros = zero_block_streams(libdeflate, level);
  const std::size_t zero_block = std::max(zeros.final.size(), zeros.continuable.size());
  std::size_t bound = 0;
  for (const ZeroRunPart& part : parts) {
    bound += part.zero_blocks > 0
                 ? part.zero_blocks * zero_block
                 : libdeflate_deflate_compress_bound(libdeflate, part.data.size()) + CONTINUATION_BYTES;
  }
  if (out.capacity() < bound) out = ByteBuffer(bound);
  const std::optional<int> isal_level = isal_compresses(level) ? isal_level_close_to_zlib(parts) : std::nullopt;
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
    const std::span<std::uint8_t> part_room =
        room.subspan(used, libdeflate_deflate_compress_bound(libdeflate, parts[i].data.size()) + CONTINUATION_BYTES);
    std::optional<std::size_t> length;
    if (isal_level) length = isal_deflate(*isal_level, parts[i].data, ends, part_room);
    used += length ? *length : libdeflate_deflate(parts[i].data, ends, part_room);
  }
  return used;
}

DeflateEngine::DeflateEngine(int level) {
  check_level(level);
  compressors_ = std::make_unique<Compressors>(level);
}

DeflateEngine::~DeflateEngine() = default;

int DeflateEngine::level() const { return compressors_->level; }

std::size_t DeflateEngine::deflate(std::span<const std::uint8_t> data, bool final, ByteBuffer& out) {
  if (data.size() >= SHORT_INPUT) return compressors_->deflate_parts(split_zero_runs(data), final, out);
  const std::size_t bound = deflateBound(&compressors_->zlib, static_cast<uLong>(data.size())) + CONTINUATION_BYTES;
  if (out.capacity() < bound) out = ByteBuffer(bound);
  const std::size_t length = compressors_->zlib_deflate(data, out.writable());
  return final ? length : make_deflate_continuable(out.writable(), length);
}

}  // namespace orvek::image
