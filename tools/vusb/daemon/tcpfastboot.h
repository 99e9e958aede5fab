// Fastboot over TCP on a loopback port, as the platform's fastboot tool speaks it: the
// "FB01" greeting both ways, then messages of an 8-byte big-endian length and a body.
#pragma once

namespace vusb {

class Device;

// Listens on 127.0.0.1:`port` (0 = any free port) and serves each connection on a thread
// of its own. Returns the port in use. Throws std::runtime_error when it cannot listen.
int StartTcpFastboot(Device& device, int port);

}  // namespace vusb
