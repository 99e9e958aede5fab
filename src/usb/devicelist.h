// The fastboot devices on the bus as the device list and the port prompt describe them.
#pragma once

#include <string>
#include <vector>

#include "base/portpath.h"

namespace orvek::usb {

struct DeviceRecord {
  int vendorId = 0;
  int productId = 0;
  std::string serial;  // "" when it could not be read or the device declares none
  base::PortPath portPath;
  int speed = 0;  // libusb's speed code
  std::string speed_desc;
  bool online = false;  // the serial could be read
};

// One record per fastboot device, in listing order. A device whose serial cannot be read
// stays in with "" and offline; one whose other details cannot be read is left out. A bus
// that cannot be listed gives no records. Never throws for device trouble.
std::vector<DeviceRecord> get_all_fastboot_device();

}  // namespace orvek::usb
