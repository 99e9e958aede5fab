#include "fastboot/filesource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

FileSource::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

FileSource::FileSource(const std::filesystem::path& path)
    : path_(path), file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (file_.fd < 0) {
    ThrowFileError(errno, path_);
  }
  struct stat status {};
  const int error = ::fstat(file_.fd, &status) != 0 ? errno
                    : S_ISDIR(status.st_mode)       ? EISDIR
                    : !S_ISREG(status.st_mode)      ? EINVAL
                                                    : 0;
  if (error != 0) {
    ThrowFileError(error, path_);
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  window_.emplace(file_.fd, path_, image::FileWindow::DEFAULT_WINDOW_SIZE, image::ReadOrder::Sequential);
}

std::size_t FileSource::read(std::span<std::uint8_t> out) {
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - position_));
  if (count > 0) {
    std::memcpy(out.data(), window_->bytes(position_, count).data(), count);
    position_ += count;
  }
  return count;
}

std::optional<std::span<const std::uint8_t>> FileSource::view(std::size_t length) {
  if (length > size_ - position_) {
    return std::nullopt;
  }
  const auto bytes = window_->bytes(position_, length);
  position_ += length;
  return bytes;
}

}  // namespace orvek::fastboot
