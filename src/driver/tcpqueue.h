// What the system's TCP knows about bytes already written to a socket.
#pragma once

namespace orvek::driver {

// True when the peer's TCP has acknowledged every byte written to the connected socket `fd`,
// so that a peer that goes away now has them in its own buffers. False while some are
// unacknowledged, and when the system cannot tell. Also answers for a connection that has
// just been reset, until `fd` is closed.
bool peer_acknowledged_everything(int fd);

}  // namespace orvek::driver
