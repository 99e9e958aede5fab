#include "image/memorypiece.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "base/sizes.h"
#include "base/system.h"

namespace orvek::image {

namespace {

constexpr std::size_t RECYCLED_MIN = base::MIB;
constexpr std::size_t RECYCLED_LIMIT = std::size_t{512} * base::MIB;
constexpr std::align_val_t HUGE_PAGE{2 * base::MIB};

// Large blocks given back are kept for the next buffers instead of going back to the system.
// On a virtual machine the first write to each 4 KiB page of new memory traps to the
// hypervisor (tens of microseconds each): a gzip series that took new memory for every chunk
// spent longer on page faults than on compressing. New blocks ask for huge pages, which cost
// a fault per 2 MiB (and a buffer read once, such as a cache entry's, is new). A request takes the smallest kept block
// that holds it and is at most twice its size (a block kept for large chunks stays for them);
// at most RECYCLED_LIMIT bytes are kept.
class BlockRecycler {
 public:
  std::pair<std::uint8_t*, std::size_t> take(std::size_t capacity) {
    if (capacity >= RECYCLED_MIN) {
      const std::size_t block = (capacity + base::MIB - 1) / base::MIB * base::MIB;
      {
        std::lock_guard lock(mutex_);
        const auto kept = free_.lower_bound(block);
        if (kept != free_.end() && kept->first <= 2 * block) {
          const auto taken = *kept;
          free_.erase(kept);
          kept_bytes_ -= taken.first;
          return {taken.second, taken.first};
        }
      }
      return {new_block(block), block};
    }
    return {static_cast<std::uint8_t*>(::operator new(capacity)), capacity};
  }

  void give(std::uint8_t* bytes, std::size_t block) {
    if (block >= RECYCLED_MIN) {
      std::lock_guard lock(mutex_);
      if (kept_bytes_ + block <= RECYCLED_LIMIT) {
        free_.emplace(block, bytes);
        kept_bytes_ += block;
        return;
      }
    }
    if (block >= RECYCLED_MIN) {
      ::operator delete(bytes, HUGE_PAGE);
    } else {
      ::operator delete(bytes);
    }
  }

 private:
  // A block on huge-page boundaries, backed by huge pages where the system grants them on
  // request: a fault per 2 MiB instead of one per 4 KiB when it is first written.
  static std::uint8_t* new_block(std::size_t block) {
    auto* bytes = static_cast<std::uint8_t*>(::operator new(block, HUGE_PAGE));
    if (block >= static_cast<std::size_t>(HUGE_PAGE)) base::advise_huge_pages(bytes, block);
    return bytes;
  }

  std::mutex mutex_;
  std::multimap<std::size_t, std::uint8_t*> free_;  // by size
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: buffers in objects with static storage may be released after it would be.
BlockRecycler& recycler() {
  static BlockRecycler* const instance = new BlockRecycler;
  return *instance;
}

}  // namespace

ByteBuffer::ByteBuffer(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  std::tie(bytes_, block_) = recycler().take(capacity);
}

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      block_(std::exchange(other.block_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    block_ = std::exchange(other.block_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ByteBuffer::release() {
  if (bytes_ != nullptr) recycler().give(std::exchange(bytes_, nullptr), block_);
  block_ = capacity_ = size_ = 0;
}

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
