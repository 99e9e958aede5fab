// zlib as the reference deflate implementation for the gzip tests.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

#include "testfiles.h"

namespace orvek::image::testing {

// Raw deflate of `data` with zlib; `flush_at` (when set) ends the first part with a full
// flush. Returns the stream and, through `flush_end`, the stream's length at the flush.
inline Bytes zlib_deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY, std::size_t flush_at = 0,
                          std::size_t* flush_end = nullptr) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = const_cast<Bytef*>(data.data());
  if (flush_at != 0) {
    z.avail_in = static_cast<uInt>(flush_at);
    deflate(&z, Z_FULL_FLUSH);
    if (flush_end) *flush_end = z.total_out;
  }
  z.avail_in = static_cast<uInt>(data.size() - flush_at);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates a raw deflate stream; throws unless the stream ends exactly at the last byte.
inline Bytes zlib_inflate(const std::uint8_t* stream, std::size_t length) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  Bytes out;
  Bytes chunk(1 << 20);
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(length);
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const bool complete = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!complete) throw std::runtime_error("inflate: stream incomplete or with bytes after its end");
  return out;
}

inline Bytes zlib_inflate(const Bytes& stream) { return zlib_inflate(stream.data(), stream.size()); }

// Text-like bytes: words of a small vocabulary in a random order (compresses about 3:1).
inline Bytes text_bytes(std::size_t count, std::uint32_t seed) {
  static const char* const words[] = {"flash ", "partition ", "device ", "sparse ", "chunk ",
                                      "gzip ",  "block ",     "image ",  "boot\n",  "system "};
  Bytes random = random_bytes(count, seed);
  Bytes out;
  out.reserve(count + 16);
  for (std::size_t i = 0; out.size() < count; ++i) {
    const std::string word = words[random[i % random.size()] % 10];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(count);
  return out;
}

}  // namespace orvek::image::testing
