#include "image/filemapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvek::image {

FileMapping::FileMapping(int fd, const std::filesystem::path& path, std::uint64_t offset,
                         std::size_t length)
    : offset_(offset), length_(length) {
  // Populated at once: the reader walks every page, and one call that fills the page tables
  // costs less than a fault every few pages.
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                        static_cast<off_t>(offset));
  if (mapped == MAP_FAILED) {
    throw std::runtime_error("cannot map " + path.string() + ": " + std::strerror(errno));
  }
  data_ = static_cast<const std::uint8_t*>(mapped);
}

FileMapping::~FileMapping() { unmap(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      offset_(other.offset_),
      length_(std::exchange(other.length_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    offset_ = other.offset_;
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void FileMapping::unmap() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), length_);
  data_ = nullptr;
  length_ = 0;
}

}  // namespace orvek::image
