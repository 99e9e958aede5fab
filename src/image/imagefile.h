// An image file opened for reading, shared by the pieces that refer to its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>

#include "base/fileio.h"
#include "base/filewatch.h"
#include "base/uniquefd.h"

namespace orvek::image {

// The image changed after it was opened: it was written to, cut short or grown. Whatever
// was read from it may mix its old and new bytes, so nothing read from it can be trusted.
class ImageChangedError : public std::runtime_error {
 public:
  // "file <path> changed while it was being flashed"
  explicit ImageChangedError(const std::filesystem::path& path);
};

// What tells one state of an open regular file's content from another. A write or a
// truncation moves the modification time (and maybe the size); a writer that puts the
// modification time back (cp -p, tar, touch -r) still moves the change time, which no one
// can set. The change time also moves when the file loses a link, as when a new file is
// renamed over its path: the open file is then still the one that was opened. Where the
// open file's writes are watched (`writes_watched`: inotify on Linux), a change time moved
// while the file lost a link is therefore not taken for a change of the content (a write
// hiding behind the lost link is seen by the watch); the time it moved to is then the one a
// later write must not move. A link gained (a hard-linked backup) is no such excuse: a writer
// may then put the modification time back, and only the change time tells. Where the writes
// are not watched (Windows, or a watch the system refused), nothing could tell a write that
// came together with a lost link, so any change of the stamp (size, either time, the link
// count) counts as a change of the content: renaming over the image then fails the job.
// On Windows the stamps come from the open handle (size, last-write and change times, links).
// Whether a file stamped `now` may hold other bytes than when it was stamped `seen`.
bool content_may_differ(const base::FileStamp& seen, const base::FileStamp& now, bool writes_watched);

class ImageFile {
 public:
  // Opens `path` read-only. Throws std::runtime_error naming the path and the reason.
  explicit ImageFile(const std::filesystem::path& path);
  // Takes over `fd`, a descriptor open for reading on `path` (closed when this goes, also
  // when this throws). Throws std::runtime_error when it cannot be examined.
  ImageFile(base::UniqueFd fd, const std::filesystem::path& path);

  // Moved only before any thread reads it.
  ImageFile(ImageFile&& other) noexcept;
  ImageFile& operator=(ImageFile&&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The open descriptor, for windows mapped onto the file; it stays owned by this object.
  int fd() const { return fd_.get(); }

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

  // Fills `out` with the bytes at `offset` of a regular file, then makes sure that the file
  // is still as it was opened, so that the bytes are those of the file as it was opened.
  // Throws ImageChangedError when the file ended early or changed, std::runtime_error on a
  // read error. Safe to call from several threads at once.
  void read_unchanged(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // The first run of data at or after `offset` of a regular file, as its file system tells
  // it: the bytes outside such runs are holes, which read as zeros without being stored.
  // `end` is where the next hole begins (the file's size at the latest); a run from the size
  // to the size means no data is left. A file system that keeps no holes, or cannot tell,
  // reports everything from `offset` on as data. Like read_unchanged, what it says holds
  // for the file as it was opened only when check_unchanged passes afterwards. Moves the
  // file position, which only read_next uses. Throws std::runtime_error when it cannot look.
  struct DataRun {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  DataRun data_run_from(std::uint64_t offset) const;

  // Throws ImageChangedError when a regular file is no longer as it was opened: its stamp
  // (see FileStamp) says its content may differ from what the last check saw, or something
  // wrote into it since it was opened. Does nothing for other files. Throws
  // std::runtime_error when it cannot tell. Safe to call from several threads.
  void check_unchanged() const;

 private:
  void take_status();

  std::filesystem::path path_;
  base::UniqueFd fd_;
  std::optional<std::uint64_t> regular_size_;
  // Regular files only: the file as the last check saw it (as it was opened, but for the
  // change times of links lost since).
  mutable std::optional<base::FileStamp> seen_;
  // Regular files only, where the system can watch them: the writes into the file.
  base::WriteWatch writes_;
  // Where read_next goes on in a regular file (positioned reads leave the file position
  // alone on POSIX systems only).
  std::uint64_t next_ = 0;
  mutable bool written_ = false;  // once seen, every later check fails too
  mutable std::mutex seen_mutex_;
};

}  // namespace orvek::image
