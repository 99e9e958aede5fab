// The memory shared with the daemon for bulk OUT data (a memfd passed over the Unix socket).
#include <sys/mman.h>
#include <unistd.h>

#include "common/wire.h"
#include "lib/client.h"

namespace vusb::client {

const uint32_t kOpenMode = 0;

Channel::~Channel() {
  if (shm_) munmap(shm_, shm_size_);
  if (fd_ >= 0) wire::CloseSocket(fd_);
}

// Tries to set up shared memory, once it has succeeded never again. On false the channel stays
// usable and BulkOut sends its data over the socket.
bool Channel::ShareMemory(size_t size) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || shm_) return false;
  int memory = memfd_create("vusb-bulk", MFD_CLOEXEC);
  if (memory < 0) return false;
  void* mapped = ftruncate(memory, static_cast<off_t>(size)) == 0
                     ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0)
                     : MAP_FAILED;
  wire::Request request{static_cast<uint32_t>(wire::Op::AttachShm), 0, 0, 0, size};
  bool sent = mapped != MAP_FAILED && wire::SendWithFd(fd_, &request, sizeof request, memory);
  // The mapping and the duplicate sent to the daemon keep the memory alive without this
  // descriptor.
  close(memory);
  if (mapped == MAP_FAILED) return false;
  // Finish waits for an answer, so it is called only when the request went out; a nonzero status
  // means the daemon refused.
  if (!sent || Finish(nullptr, nullptr, 0, nullptr) != 0) {
    munmap(mapped, size);
    return false;
  }
  shm_ = static_cast<unsigned char*>(mapped);
  shm_size_ = size;
  return true;
}

}  // namespace vusb::client
