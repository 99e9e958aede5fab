// One read-only shared mapping of a span of a file, unmapped when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orvek::image {

class FileMapping {
 public:
  FileMapping() = default;
  // Maps `length` bytes of `fd` from the page-aligned `offset`, page tables filled at once.
  // Throws std::runtime_error naming `path` when the file cannot be mapped.
  FileMapping(int fd, const std::filesystem::path& path, std::uint64_t offset, std::size_t length);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;

  bool covers(std::uint64_t offset, std::size_t length) const {
    return data_ != nullptr && offset >= offset_ && offset + length <= offset_ + length_;
  }
  // The byte at file offset `offset`, which the mapping covers.
  const std::uint8_t* at(std::uint64_t offset) const { return data_ + (offset - offset_); }
  std::uint64_t end() const { return offset_ + length_; }

 private:
  void unmap() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::uint64_t offset_ = 0;
  std::size_t length_ = 0;
};

}  // namespace orvek::image
