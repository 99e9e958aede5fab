#include "image/imagefile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/fileio.h"
#include "base/pathtext.h"

namespace orvek::image {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(std::string("cannot ") + what + " " + base::utf8_of_path(path) + ": " +
                           std::strerror(error));
}

}  // namespace

ImageChangedError::ImageChangedError(const std::filesystem::path& path)
    : std::runtime_error("file " + base::utf8_of_path(path) + " changed while it was being flashed") {}

bool content_may_differ(const base::FileStamp& seen, const base::FileStamp& now, bool writes_watched) {
  if (!writes_watched) {
    return now.size != seen.size || now.modified != seen.modified || now.changed != seen.changed ||
           now.links != seen.links;
  }
  return now.size != seen.size || now.modified != seen.modified ||
         (now.changed != seen.changed && now.links >= seen.links);
}

ImageFile::ImageFile(const std::filesystem::path& path) : path_(path), fd_(base::open_file(path, base::OPEN_READ)) {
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
      next_(other.next_),
      written_(other.written_) {}

void ImageFile::take_status() {
  base::FileInfo info;
  if (const int error = base::describe_file(fd_.get(), info); error != 0) fail("read", path_, error);
  if (info.kind == base::FileKind::regular) {
    // Watched before its stamp is taken: a write in between is either in the bytes the stamp
    // stands for or seen.
    writes_ = base::WriteWatch::of(fd_.get());
    if (const int error = base::describe_file(fd_.get(), info); error != 0) fail("read", path_, error);
    regular_size_ = info.stamp.size;
    seen_ = info.stamp;
    base::advise_sequential(fd_.get());
  }
}

std::size_t ImageFile::read_next(std::span<std::uint8_t> out) {
  if (regular_size_) {
    const std::size_t done = read_at(next_, out);
    next_ += done;
    return done;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const std::ptrdiff_t got = base::read_some(fd_.get(), out.subspan(done));
    if (got < 0) fail("read", path_, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::ptrdiff_t got = base::read_some_at(fd_.get(), offset + done, out.subspan(done));
    if (got < 0) fail("read", path_, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The check comes after the read: a writer moves the file's times before its bytes land,
// so bytes of a write that the read saw are always followed by times this check sees.
void ImageFile::read_unchanged(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // A short count means the file ends before the range does, which is reported as a change rather
  // than a read error.
  if (read_at(offset, out) != out.size()) throw ImageChangedError(path_);
  check_unchanged();
}

ImageFile::DataRun ImageFile::data_run_from(std::uint64_t offset) const {
  base::DataRun run;
  if (const int error = base::find_data_run(fd_.get(), offset, regular_size_.value_or(0), run); error != 0) {
    fail("read", path_, error);
  }
  return {run.start, run.end};
}

void ImageFile::check_unchanged() const {
  if (!seen_) return;
  base::FileInfo info;
  if (const int error = base::describe_file(fd_.get(), info); error != 0) fail("read", path_, error);
  std::lock_guard lock(seen_mutex_);
  written_ = written_ || content_may_differ(*seen_, info.stamp, writes_.valid()) || writes_.written_since_last_look();
  if (written_) throw ImageChangedError(path_);
  // A link lost moved the change time: from now on a write must not move it again, whether
  // or not its writer puts the modification time back.
  seen_ = info.stamp;
}

}  // namespace orvek::image
