// A piece held in memory: owned byte buffers read one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/piece.h"

namespace orvek::image {

// Bytes of a fixed capacity, not zeroed when allocated (pages never written cost no
// memory), of which the first `size` count. Buffers of a mebibyte and more come from memory
// that earlier buffers of the process gave back, when there is some (see memorypiece.cpp).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Throws std::bad_alloc.
  explicit ByteBuffer(std::size_t capacity);
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  // Moving leaves an empty buffer behind.
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  std::span<std::uint8_t> writable() { return {bytes_, capacity_}; }
  std::span<const std::uint8_t> bytes() const { return {bytes_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Throws std::length_error past the capacity.
  void set_size(std::size_t size);

 private:
  void release();

  std::uint8_t* bytes_ = nullptr;
  std::size_t block_ = 0;  // bytes allocated, at least the capacity
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

class MemoryPiece final : public ByteSource {
 public:
  MemoryPiece() = default;
  explicit MemoryPiece(ByteBuffer buffer) { append(std::move(buffer)); }

  void append(ByteBuffer buffer);

  std::uint64_t size() const override { return size_; }
  std::size_t read(std::span<std::uint8_t> out) override;
  void rewind();

  // The buffers, for callers that look inside without reading (tests, joins).
  const std::vector<ByteBuffer>& buffers() const { return buffers_; }

 private:
  std::vector<ByteBuffer> buffers_;
  std::uint64_t size_ = 0;
  std::size_t read_buffer_ = 0;
  std::size_t read_offset_ = 0;
};

}  // namespace orvek::image
