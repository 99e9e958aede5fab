// A ByteSource over a whole file on disk, for downloads from a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "image/filewindow.h"
#include "image/piece.h"

namespace orvek::fastboot {

// The file's bytes are lent in place from a window mapped onto it (see image::FileWindow),
// so a download hands the page cache to the transport without copying it first.
class FileSource final : public image::ByteSource {
 public:
  // Opens `path` for reading and takes its size at this moment. Throws std::runtime_error
  // ("[Errno N] <reason>: '<path>'") when it cannot be opened or is not a regular file.
  explicit FileSource(const std::filesystem::path& path);

  std::uint64_t size() const override { return size_; }
  // Throws std::runtime_error when the file cannot be read or became shorter than its size.
  std::size_t read(std::span<std::uint8_t> out) override;
  // Throws as read().
  std::optional<std::span<const std::uint8_t>> view(std::size_t length) override;

 private:
  // The open file, closed when the source goes, also when its constructor fails after the
  // file was opened.
  struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
  };

  std::filesystem::path path_;
  Descriptor file_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::optional<image::FileWindow> window_;  // onto file_, so it goes first
};

}  // namespace orvek::fastboot
