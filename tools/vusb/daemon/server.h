// Serves the bus over a Unix socket: one thread per client connection, so that a listing
// can run while another client waits on a slow transfer.
#pragma once

#include <string>

namespace vusb {

class Bus;

// Accepts clients on `socket_path` until the bus is asked to stop or `stop_flag` is set.
// Throws std::runtime_error when the socket cannot be made.
void ServeBus(Bus& bus, const std::string& socket_path, const volatile bool& stop_flag);

}  // namespace vusb
