// A USB port path: the bus number, then the port numbers from the root hub to the device.
// Its text form is the numbers joined by "-" (1-2-4).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::usb {

using PortPath = std::vector<int>;

// A port path text that does not read as numbers separated by [,/:.-].
class PortPathFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reads a port path written with any of the separators , / : . - ("1.2:3/4,5-6" gives
// 1, 2, 3, 4, 5, 6). Throws PortPathFormatError on an empty piece or one that is not a
// decimal whole number.
PortPath ParsePortPath(std::string_view text);

// "1-2-4": the form the command line reads and the device list writes.
std::string PortPathText(const PortPath& port_path);

// "[1, 2, 4]": the form used to describe a device in messages.
std::string PortPathListText(const PortPath& port_path);

}  // namespace orvek::usb
