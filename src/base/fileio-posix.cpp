/*
 * Wraps POSIX file calls for the base layer: opening, describing, reading, writing, locking and
 * replacing files. Calls that return int give 0 or an errno value, while the read and write
 * helpers return the byte count or -1 with errno set. Reads, writes and lock attempts interrupted
 * by a signal are retried, so callers don't see EINTR from them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fileio.h"

namespace orvek::base {

namespace {

FileTime time_of(const timespec& time) { return {time.tv_sec, time.tv_nsec}; }

void describe(const struct stat& status, FileInfo& out) {
  out.kind = S_ISREG(status.st_mode)   ? FileKind::regular
             : S_ISDIR(status.st_mode) ? FileKind::directory
                                       : FileKind::other;
  out.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  out.stamp = {static_cast<std::uint64_t>(status.st_size), time_of(status.st_mtim), time_of(status.st_ctim),
               static_cast<std::uint64_t>(status.st_nlink)};
}

}  // namespace

UniqueFd open_file(const std::filesystem::path& path, unsigned flags) {
  // OPEN_READ_WRITE wins over OPEN_WRITE, and with neither the file is opened read-only.
  int mode = (flags & OPEN_READ_WRITE) ? O_RDWR : (flags & OPEN_WRITE) ? O_WRONLY : O_RDONLY;
  if (flags & OPEN_CREATE) mode |= O_CREAT;
  if (flags & OPEN_EXCLUSIVE) mode |= O_EXCL;
  if (flags & OPEN_NO_FOLLOW) mode |= O_NOFOLLOW;
  if (flags & OPEN_NO_BLOCK) mode |= O_NONBLOCK;
  return UniqueFd(::open(path.c_str(), mode | O_CLOEXEC, 0644));
}

int describe_file(int fd, FileInfo& out) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  describe(status, out);
  return 0;
}

// stat follows symbolic links, so a link is described as its target.
int describe_path(const std::filesystem::path& path, FileInfo& out) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno;
  describe(status, out);
  return 0;
}

// One successful read may return fewer bytes than asked, and 0 at end of file, so a caller needing
// all of `out` must loop.
std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

// pread leaves the descriptor's own position alone, unlike read_some.
std::ptrdiff_t read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::ptrdiff_t write_some(int fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done >= 0 || errno != EINTR) return done;
  }
}

void advise_sequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

// Finds the first data at or after `offset`, as a start and end; {size, size} means none is left.
// With size 6000, a hole up to 4096 and data from there to 8192, offset 0 gives {4096, 6000}. The
// lseek calls move the descriptor's position, which a later read_some would start from.
int find_data_run(int fd, std::uint64_t offset, std::uint64_t size, DataRun& out) {
  if (offset >= size) {
    out = {size, size};
    return 0;
  }
  const off_t start = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (start < 0 && errno == ENXIO) {  // holes only, up to the end
    out = {size, size};
    return 0;
  }
  if (start < 0 && errno == EINVAL) {  // no holes known here
    out = {offset, size};
    return 0;
  }
  if (start < 0) return errno;
  const off_t end = ::lseek(fd, start, SEEK_HOLE);
  if (end < 0) return errno;
  out = {std::min(static_cast<std::uint64_t>(start), size), std::min(static_cast<std::uint64_t>(end), size)};
  return 0;
}

// posix_fallocate returns the error number itself instead of setting errno.
int reserve_file(int fd, std::uint64_t bytes) { return ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)); }

int touch_file(int fd) { return ::futimens(fd, nullptr) == 0 ? 0 : errno; }

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Comparing device and inode keeps a different file now found under `path` from being unlinked.
void remove_if_same_file(int fd, const std::filesystem::path& path) {
  FileInfo held, named;
  if (describe_file(fd, held) == 0 && describe_path(path, named) == 0 && held.identity == named.identity) {
    ::unlink(path.c_str());
  }
}

// LOCK_NB makes a held lock return false at once; other flock errors also give false.
bool try_lock_file(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Only opens the directory; locking the descriptor is a separate step.
UniqueFd open_directory_lock(const std::filesystem::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace orvek::base
