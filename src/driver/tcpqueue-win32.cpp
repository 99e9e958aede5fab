#include "driver/tcpqueue.h"

namespace orvek::driver {

// Windows has no count of unacknowledged bytes that holds everywhere: SIO_TCP_INFO exists
// from Windows 10 1703 only, and counts the bytes in flight, not those still queued behind
// them. So the system never vouches for the peer: the client counts a frame as read once the
// server answered after it, or answered the closing handshake (see docs/controller.md).
std::optional<bool> peer_acknowledged_everything(std::intptr_t) { return std::nullopt; }

}  // namespace orvek::driver
