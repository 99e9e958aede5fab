// A piece of an image on its way to the device: a readable stream of known length,
// read from its first byte to its last by the download, then released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvek::image {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Total number of bytes the stream yields.
  virtual std::uint64_t size() const = 0;

  // Copies up to out.size() of the next bytes into `out` and returns how many it copied;
  // 0 only at the end of the stream. Throws std::runtime_error when the bytes cannot be read.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

}  // namespace orvek::image
