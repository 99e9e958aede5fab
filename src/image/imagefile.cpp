#include "image/imagefile.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvek::image {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(std::string("cannot ") + what + " " + path.string() + ": " + std::strerror(error));
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

FileStamp stamp_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), status.st_mtim, status.st_ctim,
          static_cast<std::uint64_t>(status.st_nlink)};
}

// A watch on the writes into the open file `fd`, whatever name or descriptor they come
// through and whatever their writer does to the file's times afterwards; nothing where the
// system cannot watch it (the stamps then tell alone).
base::UniqueFd watch_writes(int fd) {
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!watch.valid() || ::inotify_add_watch(watch.get(), self.c_str(), IN_MODIFY) < 0) return {};
  return watch;
}

}  // namespace

ImageChangedError::ImageChangedError(const std::filesystem::path& path)
    : std::runtime_error("file " + path.string() + " changed while it was being flashed") {}

bool FileStamp::content_may_differ(const FileStamp& now) const {
  return now.size != size || !same_time(now.modified, modified) ||
         (!same_time(now.changed, changed) && now.links >= links);
}

ImageFile::ImageFile(const std::filesystem::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (!fd_.valid()) fail("open", path, errno);
  take_status();
}

ImageFile::ImageFile(base::UniqueFd fd, const std::filesystem::path& path) : path_(path), fd_(std::move(fd)) {
  take_status();
}

ImageFile::ImageFile(ImageFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      regular_size_(other.regular_size_),
      seen_(other.seen_),
      writes_(std::move(other.writes_)),
      written_(other.written_) {}

void ImageFile::take_status() {
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) fail("read", path_, errno);
  if (S_ISREG(status.st_mode)) {
    // Watched before its stamp is taken: a write in between is either in the bytes the stamp
    // stands for or seen.
    writes_ = watch_writes(fd_.get());
    if (::fstat(fd_.get(), &status) != 0) fail("read", path_, errno);
    regular_size_ = static_cast<std::uint64_t>(status.st_size);
    seen_ = stamp_of(status);
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

std::size_t ImageFile::read_next(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::read(fd_.get(), out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read", path_, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read", path_, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The check comes after the read: a writer moves the file's times before its bytes land,
// so bytes of a write that the read saw are always followed by times this check sees.
void ImageFile::read_unchanged(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (read_at(offset, out) != out.size()) throw ImageChangedError(path_);
  check_unchanged();
}

ImageFile::DataRun ImageFile::data_run_from(std::uint64_t offset) const {
  const std::uint64_t size = regular_size_.value_or(0);
  if (offset >= size) return {size, size};
  const off_t start = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_DATA);
  if (start < 0 && errno == ENXIO) return {size, size};     // holes only, up to the end
  if (start < 0 && errno == EINVAL) return {offset, size};  // no holes known here
  if (start < 0) fail("read", path_, errno);
  const off_t end = ::lseek(fd_.get(), start, SEEK_HOLE);
  if (end < 0) fail("read", path_, errno);
  return {std::min(static_cast<std::uint64_t>(start), size), std::min(static_cast<std::uint64_t>(end), size)};
}

void ImageFile::check_unchanged() const {
  if (!seen_) return;
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) fail("read", path_, errno);
  const FileStamp now = stamp_of(status);
  std::lock_guard lock(seen_mutex_);
  written_ = written_ || seen_->content_may_differ(now) || written_since_last_look();
  if (written_) throw ImageChangedError(path_);
  // A link lost moved the change time: from now on a write must not move it again, whether
  // or not its writer puts the modification time back.
  seen_ = now;
}

bool ImageFile::written_since_last_look() const {
  if (!writes_.valid()) return false;
  // Any event: a write, or an overflowing or dropped watch, which may hide one.
  char events[4096];
  return ::read(writes_.get(), events, sizeof events) > 0;
}

}  // namespace orvek::image
