// SHA-256 of partition files, so that vusbctl can report digests that tests compare
// with sha256sum of the images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vusb {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  // Returns the digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);
  uint32_t state_[8];
  uint8_t pending_[64];
  size_t pending_size_ = 0;
  uint64_t total_ = 0;
};

// Returns the digest of the first `size` bytes of the file at `path`; throws std::runtime_error.
std::string Sha256OfFile(const std::string& path, uint64_t size);

}  // namespace vusb
