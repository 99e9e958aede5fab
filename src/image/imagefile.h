// An image file opened for reading, shared by the pieces that refer to its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace orvek::image {

class ImageFile {
 public:
  // Opens `path` read-only. Throws std::runtime_error naming the path and the reason.
  explicit ImageFile(const std::filesystem::path& path);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ImageFile(ImageFile&& other) noexcept;
  ImageFile& operator=(ImageFile&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }

  // The open descriptor, for windows mapped onto the file; it stays owned by this object.
  int fd() const { return fd_; }

  // The file's size when it is a regular file (read when it was opened); nothing otherwise
  // (a pipe, a character device), for which only `read_next` works.
  std::optional<std::uint64_t> regular_size() const { return regular_size_; }

  // Reads the next bytes from the current position until `out` is full or the file ends;
  // returns how many it read. Throws std::runtime_error on a read error.
  std::size_t read_next(std::span<std::uint8_t> out);

  // Reads bytes at `offset` without moving the position, until `out` is full or the file
  // ends; returns how many it read. Safe to call from several threads at once.
  // Throws std::runtime_error on a read error.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::optional<std::uint64_t> regular_size_;
};

}  // namespace orvek::image
