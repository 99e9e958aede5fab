// A device partition kept as a file of its declared size in the state directory, so that
// tests can compare it with the flashed image after the bus has stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vusb {

class Partition {
 public:
  // Creates (or empties) the file at `path` and sizes it to `size` bytes of zeros.
  // Throws std::runtime_error when the file cannot be made.
  Partition(std::string name, std::string path, uint64_t size);
  ~Partition();
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

  // Writes `size` bytes at `offset`; the caller has checked that they fit.
  // Throws std::runtime_error on an I/O failure.
  void Write(uint64_t offset, const void* data, size_t size);
  // Repeats a 4-byte pattern over [offset, offset + size).
  void Fill(uint64_t offset, uint64_t size, uint32_t pattern);

 private:
  std::string name_;
  std::string path_;
  uint64_t size_;
  int fd_;
};

}  // namespace vusb
