// Windows (under wine): no memory shared with the daemon; bulk OUT data goes over the socket.
#include "common/wire.h"
#include "lib/client.h"

namespace vusb::client {

const uint32_t kOpenMode = wire::kOpenAsWindows;

Channel::~Channel() {
  if (fd_ >= 0) wire::CloseSocket(fd_);
}

bool Channel::ShareMemory(size_t) { return false; }

}  // namespace vusb::client
