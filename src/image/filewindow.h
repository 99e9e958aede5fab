// A read-only view of a file's bytes in place: a window of the file mapped into memory and
// moved along as the reader advances, so that bytes go from the page cache to where they are
// needed without a copy into a buffer of ours, and the memory the window takes stays bounded
// whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "image/filemapping.h"

namespace orvek::image {

// How a window will be read. A sequential reader gets the next window mapped, and the last
// one unmapped, on a thread of its own: filling and clearing page tables costs about as much
// as copying the bytes, and a download can do it while the device takes the previous bytes.
enum class ReadOrder { Any, Sequential };

class FileWindow {
 public:
  // Bytes mapped at once (whole pages); a request longer than this maps as much as it asks.
  static constexpr std::size_t DEFAULT_WINDOW_SIZE = 32 << 20;

  // A window onto the open regular file `fd`, which it does not own and which must stay open
  // while the window lives. `path` only names the file in error texts.
  FileWindow(int fd, std::filesystem::path path, std::size_t window_size = DEFAULT_WINDOW_SIZE,
             ReadOrder order = ReadOrder::Any);
  ~FileWindow();
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;
  FileWindow(FileWindow&& other) noexcept;
  FileWindow& operator=(FileWindow&& other) noexcept;

  // The `length` bytes at `offset` in place. They stay valid until the next call or the
  // window's end. The file's size is checked first: a file that became shorter than
  // offset + length throws std::runtime_error naming the file, instead of the process ending
  // with SIGBUS when the missing bytes are touched. (A file cut short while the caller is
  // still reading the bytes returned can still fault: files being sent must not change.)
  // Also throws std::runtime_error when the file cannot be mapped.
  std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t length);

 private:
  class MapAhead;

  std::uint64_t current_size() const;
  void map(std::uint64_t offset, std::size_t length, std::uint64_t file_size);

  int fd_ = -1;
  std::filesystem::path path_;
  std::size_t window_size_ = DEFAULT_WINDOW_SIZE;
  FileMapping mapped_;
  std::unique_ptr<MapAhead> ahead_;  // for a sequential reader
};

}  // namespace orvek::image
