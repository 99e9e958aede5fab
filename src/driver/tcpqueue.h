// What the system's TCP knows about bytes already written to a socket.
#pragma once

#include <cstdint>
#include <optional>

namespace orvek::driver {

// True when the peer's TCP has acknowledged every byte written to the connected socket
// `socket` (its native handle), so that a peer that goes away now has them in its own
// buffers; false while some are unacknowledged. Also answers for a connection that has just
// been reset, until the socket is closed. Nothing where the system cannot tell (Windows).
std::optional<bool> peer_acknowledged_everything(std::intptr_t socket);

}  // namespace orvek::driver
