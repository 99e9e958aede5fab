// A large buffer of anonymous memory in huge pages where the kernel allows, so that a fresh
// buffer of 256 MiB costs few page faults: an emulated device should cost the machine as
// little as it can, since on a bench the device's work is not the host's.
#pragma once

#include <cstdint>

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

}  // namespace vusb
