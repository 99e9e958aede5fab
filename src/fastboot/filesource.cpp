#include "fastboot/filesource.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvek::fastboot {

namespace {

[[noreturn]] void ThrowFileError(int error_number, const std::filesystem::path& path) {
  throw std::runtime_error("[Errno " + std::to_string(error_number) + "] " +
                           std::strerror(error_number) + ": '" + path.string() + "'");
}

}  // namespace

FileSource::FileSource(const std::filesystem::path& path)
    : path_(path), file_(std::fopen(path.c_str(), "rb")) {
  if (!file_) {
    ThrowFileError(errno, path_);
  }
  struct stat status {};
  if (fstat(fileno(file_.get()), &status) != 0) {
    ThrowFileError(errno, path_);
  }
  if (!S_ISREG(status.st_mode)) {
    ThrowFileError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, path_);
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  // Reads are a chunk at a time already; stdio's own buffer would only add a copy.
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
}

std::size_t FileSource::read(std::span<std::uint8_t> out) {
  const std::size_t count = std::fread(out.data(), 1, out.size(), file_.get());
  if (count < out.size() && std::ferror(file_.get())) {
    ThrowFileError(errno, path_);
  }
  return count;
}

}  // namespace orvek::fastboot
