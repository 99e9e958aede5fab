// An independent description of sparse images for the tests: builds the bytes expected
// from a list of chunks, and reads a piece back into that list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "testfiles.h"

namespace orvek::image::testing {

constexpr std::uint32_t BLOCK = 4096;

struct ExpectedChunk {
  std::uint16_t type;
  std::uint32_t blocks;
  std::uint32_t total_size;
  Bytes body;

  bool operator==(const ExpectedChunk&) const = default;
};

inline ExpectedChunk raw_chunk(const Bytes& blocks) {
  return {0xCAC1, static_cast<std::uint32_t>(blocks.size() / BLOCK), static_cast<std::uint32_t>(12 + blocks.size()),
          blocks};
}
inline ExpectedChunk fill_chunk(std::uint32_t blocks, std::uint32_t value) {
  Bytes body;
  append_le32(body, value);
  return {0xCAC2, blocks, 16, body};
}
inline ExpectedChunk dont_care_chunk(std::uint32_t blocks) { return {0xCAC3, blocks, 12, {}}; }

inline Bytes sparse_bytes(std::uint32_t total_blocks, const std::vector<ExpectedChunk>& chunks) {
  Bytes out;
  append_le32(out, 0xED26FF3A);
  append_le16(out, 1);
  append_le16(out, 0);
  append_le16(out, 28);
  append_le16(out, 12);
  append_le32(out, BLOCK);
  append_le32(out, total_blocks);
  append_le32(out, static_cast<std::uint32_t>(chunks.size()));
  append_le32(out, 0);
  for (const auto& chunk : chunks) {
    append_le16(out, chunk.type);
    append_le16(out, 0);
    append_le32(out, chunk.blocks);
    append_le32(out, chunk.total_size);
    out.insert(out.end(), chunk.body.begin(), chunk.body.end());
  }
  return out;
}

struct ParsedSparse {
  std::uint32_t total_blocks = 0;
  std::vector<ExpectedChunk> chunks;  // bodies left out
};

// Reads the header and chunk headers; bodies are skipped. Throws on a malformed image.
inline ParsedSparse parse_sparse(const Bytes& image) {
  if (image.size() < 28 || load_le32(image, 0) != 0xED26FF3A) throw std::runtime_error("not sparse");
  ParsedSparse parsed;
  parsed.total_blocks = load_le32(image, 16);
  const std::uint32_t count = load_le32(image, 20);
  std::size_t at = 28;
  for (std::uint32_t i = 0; i < count; ++i) {
    ExpectedChunk chunk{static_cast<std::uint16_t>(image.at(at) | image.at(at + 1) << 8),
                        load_le32(image, at + 4),
                        load_le32(image, at + 8),
                        {}};
    at += chunk.total_size;
    parsed.chunks.push_back(chunk);
  }
  if (at != image.size()) throw std::runtime_error("chunk sizes do not add up to the image");
  return parsed;
}

// Writes what `image` carries into `target`, which holds as many bytes as the image stands
// for: raw and fill blocks at their place, don't-care blocks left as they are (CRC32 chunks
// are not checked). Takes any block size and header sizes. Throws on a malformed image.
inline void apply_sparse(const Bytes& image, Bytes& target) {
  if (image.size() < 28 || load_le32(image, 0) != 0xED26FF3A) throw std::runtime_error("not sparse");
  const std::size_t file_header = image.at(8) | image.at(9) << 8;
  const std::size_t chunk_header = image.at(10) | image.at(11) << 8;
  const std::uint64_t block = load_le32(image, 12);
  if (target.size() != load_le32(image, 16) * block) throw std::runtime_error("total blocks differ");
  std::size_t at = file_header;
  std::uint64_t position = 0;
  for (std::uint32_t i = 0, count = load_le32(image, 20); i < count; ++i) {
    const std::uint16_t type = static_cast<std::uint16_t>(image.at(at) | image.at(at + 1) << 8);
    const std::uint64_t bytes = load_le32(image, at + 4) * block;
    const std::size_t body = at + chunk_header;
    if (position + bytes > target.size()) throw std::runtime_error("chunk past the total");
    if (type == 0xCAC1) {
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(body), bytes,
                  target.begin() + static_cast<std::ptrdiff_t>(position));
    } else if (type == 0xCAC2) {
      for (std::uint64_t b = 0; b < bytes; ++b) target[position + b] = image.at(body + b % 4);
    }
    if (type != 0xCAC4) position += bytes;
    at += load_le32(image, at + 8);
  }
  if (position != target.size() || at != image.size()) throw std::runtime_error("counts do not add up");
}

inline ExpectedChunk header_only(ExpectedChunk chunk) {
  chunk.body.clear();
  return chunk;
}

inline Bytes repeated_word(std::uint32_t value, std::size_t blocks) {
  Bytes out;
  for (std::size_t i = 0; i < blocks * BLOCK / 4; ++i) append_le32(out, value);
  return out;
}

}  // namespace orvek::image::testing
