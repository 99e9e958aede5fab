// Files as every layer uses them, whatever the system: opened in binary mode with 64-bit sizes
// and offsets, read at a position, and described from the open file itself (kind, size,
// identity, stamp). fileio-posix.cpp and fileio-win32.cpp implement it; the build picks one.
// On Windows a path is opened by its UTF-16 name (made from a UTF-8 text by path_from_utf8,
// base/pathtext.h) with the wide calls, and every file is opened so that others may read,
// write, rename and remove it meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/uniquefd.h"

namespace orvek::base {

// How a file is opened; flags combine with |.
enum OpenFlags : unsigned {
  OPEN_READ = 0,
  OPEN_WRITE = 1U << 0,       // write only
  OPEN_READ_WRITE = 1U << 1,  // read and write
  OPEN_CREATE = 1U << 2,      // made when missing
  OPEN_EXCLUSIVE = 1U << 3,   // with OPEN_CREATE: fails when it exists
  OPEN_NO_FOLLOW = 1U << 4,   // a symbolic link at the path is not followed (the open fails)
  OPEN_NO_BLOCK = 1U << 5,    // a FIFO or device at the path does not hold the caller
  OPEN_TOUCHABLE = 1U << 6,   // touch_file may be called on it (Windows asks for the right)
  OPEN_REMOVABLE = 1U << 7,   // remove_if_same_file may be called on it (Windows asks for the
                              // right, which keeps others from opening the file without sharing
                              // its removal: most programs open so; images are never opened so)
};

// Opens `path` in binary mode, never inherited by child processes. An invalid result with
// errno set when it cannot be opened (EISDIR for a directory opened to be read as a file
// also where the system says EACCES).
UniqueFd open_file(const std::filesystem::path& path, unsigned flags);

enum class FileKind { regular, directory, other };

// A time as the file system keeps it.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// Which file on which volume: equal for two opens of one file, different for two files.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What tells one state of a file's content from another (see image/imagefile.h for how the
// image check reads it). `changed` is the time of the last change of content or metadata
// (POSIX st_ctime, the NTFS change time), never the creation time.
struct FileStamp {
  std::uint64_t size = 0;
  FileTime modified;
  FileTime changed;
  std::uint64_t links = 0;
};

struct FileInfo {
  FileKind kind = FileKind::other;
  FileIdentity identity;
  FileStamp stamp;
};

// Describes the open file `fd`: 0, or the errno value of the failure.
int describe_file(int fd, FileInfo& out);
// Describes the file at `path`, following links: 0, or the errno value of the failure.
int describe_path(const std::filesystem::path& path, FileInfo& out);

// Reads at most `out.size()` bytes at the file position: the count read, 0 at the end, -1
// with errno set on an error (EINTR is retried inside).
std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> out);
// Reads at most `out.size()` bytes at `offset` without using the file position; safe from
// several threads at once. As read_some for the result.
std::ptrdiff_t read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Writes at most `bytes.size()` bytes at the file position: the count written, -1 with errno
// set on an error (EINTR is retried inside).
std::ptrdiff_t write_some(int fd, std::span<const std::uint8_t> bytes);

// Tells the system that `fd` will be read from start to end (a hint; nothing where none).
void advise_sequential(int fd);

// The first run of data at or after `offset` of a regular file of `size` bytes, as its file
// system tells it: bytes outside such runs are holes. A run from `size` to `size` means no
// data is left; a file system that cannot tell reports everything from `offset` on as data.
// Returns 0, or the errno value of the failure.
struct DataRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
int find_data_run(int fd, std::uint64_t offset, std::uint64_t size, DataRun& out);

// Makes the open file `fd` (opened for writing) `bytes` long with its room taken on the disk,
// the file position unchanged: 0, or the errno value of the failure.
int reserve_file(int fd, std::uint64_t bytes);
// Sets the modification time of the open file `fd` to now (opened OPEN_TOUCHABLE or for
// writing): 0, or the errno value of the failure.
int touch_file(int fd);

// Renames `from` to `to`, replacing `to` also while another process has it open (its open
// handles keep the old file). 0, or the errno value of the failure.
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the name `path` when it still names the file open as `fd` (opened OPEN_REMOVABLE),
// not when another file has taken that name since; nothing else.
void remove_if_same_file(int fd, const std::filesystem::path& path);

// Tries to lock the open file `fd` for this open of it, without waiting: true when taken;
// false with errno EWOULDBLOCK when another open of the file holds a lock that excludes it,
// else another errno. The lock goes when `fd` is closed.
bool try_lock_file(int fd, bool exclusive);

// Opens what stands for the directory `dir` in try_lock_file: the directory itself where the
// system can lock one, else a lock file inside it whose name holds no hexadecimal digit
// first ("room.lck"). An invalid result with errno set when it cannot be opened.
UniqueFd open_directory_lock(const std::filesystem::path& dir);

// The identifier of this process, for names of temporary files.
unsigned long process_id();

}  // namespace orvek::base
