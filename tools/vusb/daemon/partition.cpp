/*
 * Backs a partition with a plain file. The constructor empties and sizes it, Write loops until all
 * bytes are down, and Fill punches a hole for zeros or repeats the pattern through Write. Offsets
 * are passed with each call, so no file position is shared.
 */
#include "daemon/partition.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vusb {

Partition::Partition(std::string name, std::string path, uint64_t size)
    : name_(std::move(name)), path_(std::move(path)), size_(size) {
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot create " + path_ + ": " + std::strerror(errno));
  if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    close(fd_);
    throw std::runtime_error("cannot size " + path_ + ": " + std::strerror(errno));
  }
}

Partition::~Partition() { close(fd_); }

void Partition::Write(uint64_t offset, const void* data, size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t done = pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    // Zero progress also counts as failure, since retrying it could loop forever.
    if (done <= 0) throw std::runtime_error("write to " + path_ + " failed: " + std::strerror(errno));
    bytes += done;
    offset += static_cast<uint64_t>(done);
    size -= static_cast<size_t>(done);
  }
}

void Partition::Fill(uint64_t offset, uint64_t size, uint32_t pattern) {
  // Zeros become a hole, so that flashing a mostly empty image of many GiB costs neither
  // disk nor time; where the file system cannot punch holes they are written out.
  if (pattern == 0 && size > 0 &&
      fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(size)) == 0) {
    return;
  }
  constexpr size_t kStep = 1 << 20;
  // The extra word covers sizes that are not multiples of 4: 10 bytes give 10 / 4 + 1 = 3 words,
  // enough for the 10 bytes written. Full steps are multiples of 4, so the pattern stays in phase
  // between them.
  std::vector<uint32_t> block(std::min<uint64_t>(size, kStep) / 4 + 1, pattern);
  while (size > 0) {
    size_t step = std::min<uint64_t>(size, kStep);
    Write(offset, block.data(), step);
    offset += step;
    size -= step;
  }
}

}  // namespace vusb
