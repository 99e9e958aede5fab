#include "image/filewindow.h"

#include <sys/mman.h>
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

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

FileWindow::FileWindow(int fd, std::filesystem::path path, std::size_t window_size)
    : fd_(fd), path_(std::move(path)), window_size_(std::max<std::size_t>(window_size, 1)) {}

FileWindow::~FileWindow() { unmap(); }

FileWindow::FileWindow(FileWindow&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      window_size_(other.window_size_),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_offset_(other.mapped_offset_),
      mapped_length_(std::exchange(other.mapped_length_, 0)) {}

FileWindow& FileWindow::operator=(FileWindow&& other) noexcept {
  if (this != &other) {
    unmap();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    window_size_ = other.window_size_;
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_offset_ = other.mapped_offset_;
    mapped_length_ = std::exchange(other.mapped_length_, 0);
  }
  return *this;
}

std::span<const std::uint8_t> FileWindow::bytes(std::uint64_t offset, std::size_t length) {
  if (length == 0) return {};
  // One fstat per request: cheap next to the bytes it guards, and it turns a file cut short
  // by someone else into an error instead of a fault.
  const std::uint64_t file_size = current_size();
  if (file_size < offset + length) {
    throw std::runtime_error("file " + path_.string() + " became shorter (" +
                             std::to_string(file_size) + " bytes) while it was being read");
  }
  if (mapped_ == nullptr || offset < mapped_offset_ ||
      offset + length > mapped_offset_ + mapped_length_) {
    map(offset, length, file_size);
  }
  return {mapped_ + (offset - mapped_offset_), length};
}

std::uint64_t FileWindow::current_size() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    throw std::runtime_error("cannot read " + path_.string() + ": " + std::strerror(errno));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

void FileWindow::map(std::uint64_t offset, std::size_t length, std::uint64_t file_size) {
  unmap();
  const std::uint64_t start = offset & ~(page_size() - 1);
  const std::uint64_t end = std::max<std::uint64_t>(offset + length, start + window_size_);
  const auto map_length = static_cast<std::size_t>(std::min(end, file_size) - start);
  // Populated at once: the reader walks every page of the window, and one call that fills
  // the page tables costs less than a fault every few pages.
  void* mapped = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_,
                        static_cast<off_t>(start));
  if (mapped == MAP_FAILED) {
    throw std::runtime_error("cannot map " + path_.string() + ": " + std::strerror(errno));
  }
  mapped_ = static_cast<const std::uint8_t*>(mapped);
  mapped_offset_ = start;
  mapped_length_ = map_length;
}

void FileWindow::unmap() noexcept {
  if (mapped_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_length_);
  mapped_ = nullptr;
  mapped_length_ = 0;
}

}  // namespace orvek::image
