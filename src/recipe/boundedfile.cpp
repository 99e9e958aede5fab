#include "recipe/boundedfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/fileio.h"
#include "base/uniquefd.h"

namespace orvek::recipe {
namespace {

[[noreturn]] void fail_with_errno() { throw std::runtime_error(std::strerror(errno)); }

constexpr std::size_t READ_CHUNK = 64 * 1024;

}  // namespace

std::string read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a pipe that nobody writes would wait before any check.
  const base::UniqueFd file = base::open_file(path, base::OPEN_READ | base::OPEN_NO_BLOCK);
  if (!file.valid()) fail_with_errno();
  base::FileInfo info;
  if (const int error = base::describe_file(file.get(), info); error != 0) {
    errno = error;
    fail_with_errno();
  }
  if (info.kind != base::FileKind::regular) throw std::runtime_error("not a regular file");
  std::string bytes;
  // The size is a hint only: the file may grow or shrink while it is read.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.stamp.size, max_bytes)));
  for (;;) {
    const std::size_t old_size = bytes.size();
    // One byte past the bound is enough to tell that the file is too large.
    const std::size_t want = std::min(READ_CHUNK, max_bytes + 1 - old_size);
    bytes.resize(old_size + want);
    const std::ptrdiff_t got =
        base::read_some(file.get(), {reinterpret_cast<std::uint8_t*>(bytes.data()) + old_size, want});
    if (got < 0) fail_with_errno();
    bytes.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) return bytes;
    if (bytes.size() > max_bytes) throw std::runtime_error("larger than " + std::to_string(max_bytes) + " bytes");
  }
}

}  // namespace orvek::recipe
