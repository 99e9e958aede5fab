#include "usb/usbfsbudget.h"

#include <fstream>

namespace orvek::usb {

std::optional<long> UsbfsMemoryLimitMb(const std::string& path) {
  std::ifstream file(path);
  long value = 0;
  if (!(file >> value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace orvek::usb
