// Serves the bus over a Unix socket: one thread per client connection, so that a listing
// can run while another client waits on a slow transfer.
#pragma once

#include <string>

namespace vusb {

class Bus;

// Accepts clients on `socket_path` until the bus is asked to stop or `stop_flag` is set; with
// a `tcp_port_file`, also on a loopback TCP port of the system's choice, written there (for
// programs built for Windows under wine, which cannot reach a Unix socket). Throws
// std::runtime_error when a socket cannot be made.
void ServeBus(Bus& bus, const std::string& socket_path, const volatile bool& stop_flag,
              const std::string& tcp_port_file = {});

}  // namespace vusb
