// A USB port path: the bus number, then the port numbers from the root hub to the device.
// Its text form is the numbers joined by "-" (1-2-4).
#pragma once

#include <string>
#include <vector>

namespace orvek::usb {

using PortPath = std::vector<int>;

}  // namespace orvek::usb
