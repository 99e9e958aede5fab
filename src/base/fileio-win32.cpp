#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/widepath.h"

namespace orvek::base {

namespace {

// Windows counts file times in 100 ns units from 1601-01-01.
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::int64_t EPOCH_DIFFERENCE_SECONDS = 11'644'473'600LL;

FileTime time_of(std::int64_t ticks) {
  const std::int64_t seconds = ticks / TICKS_PER_SECOND - EPOCH_DIFFERENCE_SECONDS;
  return {seconds, (ticks % TICKS_PER_SECOND) * 100};
}

std::int64_t ticks_of(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_HANDLE_EOF:
    case ERROR_BROKEN_PIPE: return 0;
    default: return EIO;
  }
}

int last_errno() { return errno_of(::GetLastError()); }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Every open lets others read, write, rename and remove the file: a flash job must never be
// why a bench tool cannot replace an image or a cache entry.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD access_of(unsigned flags) {
  DWORD access = (flags & OPEN_READ_WRITE) ? GENERIC_READ | GENERIC_WRITE
                 : (flags & OPEN_WRITE)    ? GENERIC_WRITE
                                           : GENERIC_READ;
  if (flags & OPEN_TOUCHABLE) access |= FILE_WRITE_ATTRIBUTES;
  // The right to delete is asked for only where the file is removed through its handle:
  // holding it refuses every other open that does not share deletion, as fopen's does not.
  if (flags & OPEN_REMOVABLE) access |= DELETE;
  return access;
}

DWORD disposition_of(unsigned flags) {
  if (!(flags & OPEN_CREATE)) return OPEN_EXISTING;
  return (flags & OPEN_EXCLUSIVE) ? CREATE_NEW : OPEN_ALWAYS;
}

HANDLE create(const std::wstring& path, unsigned flags, DWORD access) {
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags & OPEN_NO_FOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, disposition_of(flags), attributes, nullptr);
}

UniqueFd adopt(HANDLE handle, unsigned flags) {
  const int mode = ((flags & OPEN_READ_WRITE) ? _O_RDWR : (flags & OPEN_WRITE) ? _O_WRONLY : _O_RDONLY) | _O_BINARY;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), mode);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return UniqueFd(fd);
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int describe_handle(HANDLE handle, FileInfo& out) {
  BY_HANDLE_FILE_INFORMATION file{};
  if (!::GetFileInformationByHandle(handle, &file)) return last_errno();
  const DWORD type = ::GetFileType(handle);
  out.kind = (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::directory
             : type == FILE_TYPE_DISK                           ? FileKind::regular
                                                                : FileKind::other;
  out.identity = {file.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow};
  out.stamp.size = (static_cast<std::uint64_t>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
  out.stamp.modified = time_of(ticks_of(file.ftLastWriteTime));
  out.stamp.links = file.nNumberOfLinks;
  // The change time (metadata or content), not the creation time that stat's st_ctime gives.
  FILE_BASIC_INFO basic{};
  out.stamp.changed = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                          ? time_of(basic.ChangeTime.QuadPart)
                          : out.stamp.modified;
  return 0;
}

}  // namespace

UniqueFd open_file(const std::filesystem::path& path, unsigned flags) {
  const std::wstring wide = wide_path(path);
  HANDLE handle = create(wide, flags, access_of(flags));
  // Deleting needs the right to, which a read-only file or share may refuse: try without.
  if (handle == INVALID_HANDLE_VALUE && (flags & OPEN_REMOVABLE) && ::GetLastError() == ERROR_ACCESS_DENIED) {
    handle = create(wide, flags, access_of(flags) & ~DELETE);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = error == ERROR_ACCESS_DENIED && is_directory(wide) ? EISDIR : errno_of(error);
    return {};
  }
  return adopt(handle, flags);
}

int describe_file(int fd, FileInfo& out) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    out = {};
    return 0;
  }
  return describe_handle(handle, out);
}

int describe_path(const std::filesystem::path& path, FileInfo& out) {
  const HANDLE handle = ::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_errno();
  const int error = describe_handle(handle, out);
  ::CloseHandle(handle);
  return error;
}

std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> out) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (::ReadFile(handle_of(fd), out.data(), want, &got, nullptr)) return got;
  const int error = last_errno();
  if (error == 0) return 0;  // the end of a pipe
  errno = error;
  return -1;
}

// A positioned read on a synchronous handle also moves its file position; the callers that
// read in order keep their own position (image/imagefile.cpp).
std::ptrdiff_t read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (::ReadFile(handle_of(fd), out.data(), want, &got, &at)) return got;
  const int error = last_errno();
  if (error == 0) return 0;  // at or past the end
  errno = error;
  return -1;
}

std::ptrdiff_t write_some(int fd, std::span<const std::uint8_t> bytes) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
  if (::WriteFile(handle_of(fd), bytes.data(), want, &done, nullptr)) return done;
  errno = last_errno();
  return -1;
}

// Windows takes the hint only when a file is opened (FILE_FLAG_SEQUENTIAL_SCAN), and its
// read-ahead serves positioned reads in order as well.
void advise_sequential(int) {}

int find_data_run(int fd, std::uint64_t offset, std::uint64_t size, DataRun& out) {
  if (offset >= size) {
    out = {size, size};
    return 0;
  }
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  query.Length.QuadPart = static_cast<LONGLONG>(size - offset);
  FILE_ALLOCATED_RANGE_BUFFER range{};
  DWORD returned = 0;
  const BOOL done = ::DeviceIoControl(handle_of(fd), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range,
                                      sizeof range, &returned, nullptr);
  // More data (a second range) is fine: the first one is all this asks for.
  if (!done && ::GetLastError() != ERROR_MORE_DATA) {
    out = {offset, size};  // a file system that cannot tell: everything is data
    return 0;
  }
  if (returned < sizeof range) {
    out = {size, size};  // holes only, up to the end
    return 0;
  }
  const auto start = static_cast<std::uint64_t>(range.FileOffset.QuadPart);
  const auto end = start + static_cast<std::uint64_t>(range.Length.QuadPart);
  out = {std::clamp(start, offset, size), std::min(end, size)};
  return 0;
}

int reserve_file(int fd, std::uint64_t bytes) {
  const HANDLE handle = handle_of(fd);
  // The allocation is a hint (wine has none); the end of file takes the room on NTFS anyway.
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
  ::SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
  if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) return last_errno();
  return 0;
}

int touch_file(int fd) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return ::SetFileTime(handle_of(fd), nullptr, nullptr, &now) ? 0 : last_errno();
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replacing a file that others hold open (with FILE_SHARE_DELETE) needs POSIX semantics
  // where the system has them (Windows 10 1709 and later); MoveFileEx elsewhere.
  const std::wstring target = wide_path(to);
  const HANDLE handle = ::CreateFileW(wide_path(from).c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    constexpr DWORD REPLACE_IF_EXISTS = 0x1, POSIX_SEMANTICS = 0x2;  // FILE_RENAME_FLAG_*
    rename->Flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    constexpr auto RENAME_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    const BOOL renamed = ::SetFileInformationByHandle(handle, RENAME_EX, rename, static_cast<DWORD>(buffer.size()));
    ::CloseHandle(handle);
    if (renamed) return 0;
  }
  return ::MoveFileExW(wide_path(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : last_errno();
}

// Through the open handle: the file removed is the one held, whatever its name names now.
void remove_if_same_file(int fd, const std::filesystem::path& path) {
  FileInfo held, named;
  if (describe_file(fd, held) != 0 || describe_path(path, named) != 0 || !(held.identity == named.identity)) return;
  FILE_DISPOSITION_INFO_EX remove{};
  constexpr DWORD DELETE_FILE = 0x1, POSIX_SEMANTICS = 0x2;  // FILE_DISPOSITION_FLAG_*
  remove.Flags = DELETE_FILE | POSIX_SEMANTICS;
  constexpr auto DISPOSITION_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
  if (::SetFileInformationByHandle(handle_of(fd), DISPOSITION_EX, &remove, sizeof remove)) return;
  // Without POSIX semantics the name goes when the last handle on the file closes.
  FILE_DISPOSITION_INFO classic{};
  classic.DeleteFile = TRUE;
  ::SetFileInformationByHandle(handle_of(fd), FileDispositionInfo, &classic, sizeof classic);
}

bool try_lock_file(int fd, bool exclusive) {
  OVERLAPPED whole{};
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(handle_of(fd), flags, 0, MAXDWORD, MAXDWORD, &whole)) return true;
  const DWORD error = ::GetLastError();
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : errno_of(error);
  return false;
}

// A directory handle cannot be locked with LockFileEx: a file inside it stands for it.
UniqueFd open_directory_lock(const std::filesystem::path& dir) {
  return open_file(dir / "room.lck", OPEN_READ_WRITE | OPEN_CREATE | OPEN_NO_FOLLOW);
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

}  // namespace orvek::base
