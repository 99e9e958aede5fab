// A large buffer of anonymous memory in huge pages where the kernel allows, so that a fresh
// buffer of 256 MiB costs few page faults: an emulated device should cost the machine as
// little as it can, since on a bench the device's work is not the host's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vusb {

class HugePageBuffer {
 public:
  HugePageBuffer() = default;
  ~HugePageBuffer();
  HugePageBuffer(const HugePageBuffer&) = delete;
  HugePageBuffer& operator=(const HugePageBuffer&) = delete;
  // Makes room for `size` bytes; the contents are lost. Throws std::bad_alloc.
  void Reserve(uint64_t size);
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
};

// Buffers handed back for the next flash to take: the kernel clears every page of a fresh
// buffer, and with several devices inflating at once that clearing was a third of the lab's
// work. Keeps at most kKept buffers; safe to share between threads.
class HugePageBufferPool {
 public:
  static constexpr size_t kKept = 16;

  // A buffer from the pool (its contents are left over) or a new empty one.
  std::unique_ptr<HugePageBuffer> Take();
  void Give(std::unique_ptr<HugePageBuffer> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<HugePageBuffer>> free_;
};

// A buffer taken from a pool for the object's lifetime.
class PooledBuffer {
 public:
  explicit PooledBuffer(HugePageBufferPool& pool) : pool_(pool), buffer_(pool.Take()) {}
  ~PooledBuffer() { pool_.Give(std::move(buffer_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  HugePageBuffer& operator*() const { return *buffer_; }
  HugePageBuffer* operator->() const { return buffer_.get(); }

 private:
  HugePageBufferPool& pool_;
  std::unique_ptr<HugePageBuffer> buffer_;
};

}  // namespace vusb
