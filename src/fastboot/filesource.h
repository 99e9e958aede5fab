// A ByteSource over a whole file on disk, for downloads from a path.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "image/piece.h"

namespace orvek::fastboot {

class FileSource final : public image::ByteSource {
 public:
  // Opens `path` for reading and takes its size at this moment. Throws std::runtime_error
  // ("[Errno N] <reason>: '<path>'") when it cannot be opened or is not a regular file.
  explicit FileSource(const std::filesystem::path& path);

  std::uint64_t size() const override { return size_; }
  // Throws std::runtime_error when the file cannot be read.
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::filesystem::path path_;
  std::unique_ptr<std::FILE, CloseFile> file_;
  std::uint64_t size_ = 0;
};

}  // namespace orvek::fastboot
