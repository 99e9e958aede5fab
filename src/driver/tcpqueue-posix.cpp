#include "driver/tcpqueue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace orvek::driver {

// Linux counts the bytes of the send queue that the peer has not acknowledged (SIOCOUTQ);
// after a reset it still gives what was left unacknowledged.
std::optional<bool> peer_acknowledged_everything(std::intptr_t socket) {
  int unacknowledged = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &unacknowledged) != 0) return false;
  return unacknowledged == 0;
}

}  // namespace orvek::driver
