#include "recipe/boundedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/uniquefd.h"

namespace orvek::recipe {
namespace {

[[noreturn]] void fail_with_errno() { throw std::runtime_error(std::strerror(errno)); }

constexpr std::size_t READ_CHUNK = 64 * 1024;

}  // namespace

std::string read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a pipe that nobody writes would wait before any check.
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) fail_with_errno();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail_with_errno();
  if (!S_ISREG(status.st_mode)) throw std::runtime_error("not a regular file");
  std::string bytes;
  // The size is a hint only: the file may grow or shrink while it is read.
  bytes.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)), max_bytes));
  for (;;) {
    const std::size_t old_size = bytes.size();
    // One byte past the bound is enough to tell that the file is too large.
    const std::size_t want = std::min(READ_CHUNK, max_bytes + 1 - old_size);
    bytes.resize(old_size + want);
    const ssize_t got = ::read(file.get(), bytes.data() + old_size, want);
    if (got < 0 && errno == EINTR) {
      bytes.resize(old_size);
      continue;
    }
    if (got < 0) fail_with_errno();
    bytes.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) return bytes;
    if (bytes.size() > max_bytes) throw std::runtime_error("larger than " + std::to_string(max_bytes) + " bytes");
  }
}

}  // namespace orvek::recipe
