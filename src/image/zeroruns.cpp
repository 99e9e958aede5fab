/*
 * Separates data to be deflated from runs of zero blocks, and supplies ready-made streams for the
 * latter. split_zero_runs steps through the data by ZERO_BLOCK and merges neighbouring blocks of
 * one kind into one part. zero_block_streams compresses a zero block once per level and keeps both
 * forms in a static map that all callers share under a mutex.
 */
#include "image/zeroruns.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "image/deflatejoin.h"
#include "image/fillblock.h"

namespace orvek::image {

namespace {

constexpr std::size_t CONTINUATION_BYTES = 5;

// `at` must not be past the end, or the subtraction wraps; at the end itself the answer is false,
// which stops a run of zeros.
bool zero_block_at(std::span<const std::uint8_t> data, std::size_t at) {
  if (data.size() - at < ZERO_BLOCK) return false;
  const BlockKind kind = classify_block(data.subspan(at, ZERO_BLOCK));
  return kind.fill && kind.value == 0;
}

ZeroBlockStreams make_streams(libdeflate_compressor* compressor) {
  const std::vector<std::uint8_t> zeros(ZERO_BLOCK, 0);
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, ZERO_BLOCK) + CONTINUATION_BYTES);
  const std::size_t length =
      libdeflate_deflate_compress(compressor, zeros.data(), zeros.size(), out.data(), out.size());
  if (length == 0) throw std::runtime_error("deflate output larger than its bound");
  ZeroBlockStreams streams;
  // Copied out first, because make_deflate_continuable works on the same buffer.
  streams.final.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
  out.resize(make_deflate_continuable(out, length));
  streams.continuable = std::move(out);
  return streams;
}

}  // namespace

std::vector<ZeroRunPart> split_zero_runs(std::span<const std::uint8_t> data) {
  std::vector<ZeroRunPart> parts;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t start = at;
    if (zero_block_at(data, at)) {
      while (zero_block_at(data, at)) at += ZERO_BLOCK;
      parts.push_back({{}, (at - start) / ZERO_BLOCK});
    } else {
      // For 2.5 MiB with only the first MiB zero, the parts are one zero block, then 1.5 MiB of
      // data.
      at = std::min(data.size(), at + ZERO_BLOCK);
      while (at < data.size() && !zero_block_at(data, at)) at = std::min(data.size(), at + ZERO_BLOCK);
      parts.push_back({data.subspan(start, at - start), 0});
    }
  }
  return parts;
}

// The key is `level` alone, so a later call's compressor is not used once that level has an entry.
const ZeroBlockStreams& zero_block_streams(libdeflate_compressor* compressor, int level) {
  static std::mutex mutex;
  static std::map<int, ZeroBlockStreams> made;  // entries never move once made
  std::lock_guard lock(mutex);
  auto found = made.find(level);
  if (found == made.end()) found = made.emplace(level, make_streams(compressor)).first;
  return found->second;
}

}  // namespace orvek::image
