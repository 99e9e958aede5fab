// The device list of "--list": every fastboot device on the bus as one line of JSON, with a
// limit of 2 seconds on the whole listing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "usb/portpath.h"

namespace orvek::usb {

inline constexpr std::chrono::milliseconds LISTING_TIME_LIMIT{2000};
inline constexpr const char* EMPTY_DEVICE_LIST = "{\"all\": [], \"length\": 0}";

struct DeviceRecord {
  int vendorId = 0;
  int productId = 0;
  std::string serial;  // "" when it could not be read or the device declares none
  PortPath portPath;
  int speed = 0;       // libusb's speed code
  std::string speed_desc;
  bool online = false;  // the serial could be read
};

// One record per fastboot device, in listing order. A device whose serial cannot be read
// stays in with "" and offline; one whose other details cannot be read is left out. A bus
// that cannot be listed gives no records. Never throws for device trouble.
std::vector<DeviceRecord> get_all_fastboot_device();

// The document for `records` without a line end: {"all": [...], "length": N}, ", " and ": "
// as separators, ASCII only.
std::string DeviceListDocument(const std::vector<DeviceRecord>& records);

// Runs get_all_fastboot_device on a worker thread and writes its document and a line end on
// standard output. When the worker has not finished within LISTING_TIME_LIMIT, writes
// EMPTY_DEVICE_LIST and a line end, flushes, and ends the process at once with status 0
// (without waiting for the worker or running exit handlers).
void dump_all_fastboot_device();

}  // namespace orvek::usb
