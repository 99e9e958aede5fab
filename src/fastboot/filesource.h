// A ByteSource over a whole file on disk, for downloads from a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "image/imagefile.h"
#include "image/piece.h"

namespace orvek::fastboot {

// The file's bytes are read into the caller's buffer, never lent from a mapping: a file cut
// short under a mapping faults whoever touches the missing bytes, the transport included.
// Every read checks that the file is still as it was opened, so a download never mixes the
// bytes of two versions of the file without failing.
class FileSource final : public image::ByteSource {
 public:
  // Opens `path` for reading and takes its size at this moment. Throws std::runtime_error
  // ("[Errno N] <reason>: '<path>'") when it cannot be opened or is not a regular file.
  explicit FileSource(const std::filesystem::path& path);

  std::uint64_t size() const override { return size_; }
  // Throws image::ImageChangedError when the file changed since it was opened (written to,
  // cut short, grown), std::runtime_error when it cannot be read.
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  image::ImageFile file_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace orvek::fastboot
