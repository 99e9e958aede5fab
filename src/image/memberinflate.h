// Inflates gzip members and compares what they hold with the chunk they were made of: members
// read back from a place that others can write to show what they will put on the device
// before they are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/memorypiece.h"

namespace orvek::image {

// The inflated bytes compared at a time: few enough to stay in the processor's cache between
// the inflater writing them and the comparison reading them.
inline constexpr std::size_t INFLATE_PIECE = 1 << 20;

// The bytes of a chunk, handed out piece by piece.
class ChunkBytes {
 public:
  virtual ~ChunkBytes() = default;
  virtual std::uint64_t size() const = 0;
  // The `length` bytes at `offset`, which lie within the chunk; valid until the next call.
  // Throws what reading the chunk's source throws.
  virtual std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t length) = 0;
};

// A chunk held in memory.
class ChunkInMemory final : public ChunkBytes {
 public:
  explicit ChunkInMemory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t length) override {
    return bytes_.subspan(static_cast<std::size_t>(offset), length);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Inflates gzip members one after another, on the caller's thread, INFLATE_PIECE bytes at a
// time, and compares them with the chunk from its start: what the members hold is checked
// without a buffer of its size, and nothing but the chunk's very bytes passes. Not shared
// between threads.
class MemberInflater {
 public:
  // Throws std::bad_alloc.
  explicit MemberInflater(ChunkBytes& chunk);
  ~MemberInflater();
  MemberInflater(const MemberInflater&) = delete;
  MemberInflater& operator=(const MemberInflater&) = delete;

  // Whether `member` is exactly one gzip member (RFC 1952) that inflates to the next
  // `raw_size` bytes of the chunk: a header, one deflate stream, then the CRC-32 and ISIZE of
  // the bytes the stream inflates to, and nothing after them (a decoder would take such bytes
  // for another member). Inflating stops at the first byte past `raw_size` or the first that
  // differs from the chunk: a member of a few kilobytes can hold gigabytes of zeros. After
  // false the object is of no further use. Throws std::bad_alloc, and what the chunk's
  // reads throw.
  bool add(std::span<const std::uint8_t> member, std::uint64_t raw_size);

  // Whether the members added so far hold the whole chunk.
  bool whole() const { return checked_ == chunk_.size(); }

 private:
  struct State;  // ISA-L's state, near 90 KiB (its window and code tables): on the heap

  ChunkBytes& chunk_;
  std::unique_ptr<State> state_;
  ByteBuffer out_;
  std::uint64_t checked_ = 0;  // the chunk's bytes the members matched so far
};

}  // namespace orvek::image
