/*
 * Manages large anonymous memory mappings and a locked pool that recycles them. Reserve only ever
 * grows a buffer, and Take and Give move ownership out of and into the pool.
 */
#include "daemon/hugebuffer.h"

#include <sys/mman.h>

#include <new>

namespace vusb {

HugePageBuffer::~HugePageBuffer() {
  if (data_) munmap(data_, capacity_);
}

void HugePageBuffer::Reserve(uint64_t size) {
  if (size <= capacity_) return;
  if (data_) munmap(data_, capacity_);  // give the old buffer back before taking a larger one
  data_ = nullptr;
  capacity_ = 0;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: the result is ignored because the buffer works with ordinary pages too.
  madvise(mapped, size, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(mapped);
  capacity_ = size;
}

std::unique_ptr<HugePageBuffer> HugePageBufferPool::Take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return std::make_unique<HugePageBuffer>();
  std::unique_ptr<HugePageBuffer> buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void HugePageBufferPool::Give(std::unique_ptr<HugePageBuffer> buffer) {
  std::lock_guard lock(mutex_);
  // With kKept buffers already held, the extra one is unmapped when `buffer` goes out of scope.
  if (free_.size() < kKept) free_.push_back(std::move(buffer));
}

}  // namespace vusb
