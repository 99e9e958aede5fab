#include "fastboot/filesource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/fileio.h"
#include "base/pathtext.h"
#include "base/uniquefd.h"

namespace orvek::fastboot {

namespace {

[[noreturn]] void ThrowFileError(int error_number, const std::filesystem::path& path) {
  throw std::runtime_error("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" +
                           base::utf8_of_path(path) + "'");
}

// The file open for reading once it is known to be a regular file; the errors in the form
// the download reports them.
image::ImageFile OpenRegular(const std::filesystem::path& path) {
  base::UniqueFd fd = base::open_file(path, base::OPEN_READ);
  if (!fd.valid()) ThrowFileError(errno, path);
  image::ImageFile file(std::move(fd), path);
  base::FileInfo info;
  int error = base::describe_file(file.fd(), info);
  if (error == 0 && info.kind != base::FileKind::regular) {
    error = info.kind == base::FileKind::directory ? EISDIR : EINVAL;
  }
  if (error != 0) ThrowFileError(error, path);
  return file;
}

}  // namespace

// size_ is taken from file_, so file_ must stay declared before it.
FileSource::FileSource(const std::filesystem::path& path) : file_(OpenRegular(path)), size_(*file_.regular_size()) {}

std::size_t FileSource::read(std::span<std::uint8_t> out) {
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - position_));
  // At the end count is 0, which callers take as the end of the source.
  if (count > 0) {
    file_.read_unchanged(position_, out.first(count));
    position_ += count;
  }
  return count;
}

}  // namespace orvek::fastboot
