#include "image/memorypiece.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvek::image {

void ByteBuffer::set_size(std::size_t size) {
  if (size > capacity_) throw std::length_error("byte buffer size past its capacity");
  size_ = size;
}

void MemoryPiece::append(ByteBuffer buffer) {
  if (buffer.size() == 0) return;
  size_ += buffer.size();
  buffers_.push_back(std::move(buffer));
}

std::size_t MemoryPiece::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && read_buffer_ < buffers_.size()) {
    auto bytes = buffers_[read_buffer_].bytes().subspan(read_offset_);
    const std::size_t count = std::min(bytes.size(), out.size() - done);
    std::memcpy(out.data() + done, bytes.data(), count);
    done += count;
    read_offset_ += count;
    if (read_offset_ == buffers_[read_buffer_].size()) {
      ++read_buffer_;
      read_offset_ = 0;
    }
  }
  return done;
}

void MemoryPiece::rewind() {
  read_buffer_ = 0;
  read_offset_ = 0;
}

}  // namespace orvek::image
