// The "--list" mode: every fastboot device on the bus as one line of JSON, with a limit of
// 2 seconds on the whole listing.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "usb/devicelist.h"

namespace orvek::driver {

inline constexpr std::chrono::milliseconds LISTING_TIME_LIMIT{2000};
inline constexpr const char* EMPTY_DEVICE_LIST = "{\"all\": [], \"length\": 0}";

// The document for `records` without a line end: {"all": [...], "length": N}, ", " and ": "
// as separators, ASCII only.
std::string device_list_document(const std::vector<usb::DeviceRecord>& records);

// Runs usb::get_all_fastboot_device on a worker thread and writes its document and a line
// end on `out`. When the worker has not finished within LISTING_TIME_LIMIT, writes
// EMPTY_DEVICE_LIST and a line end, flushes `out` and standard output, and ends the process
// at once with status 0 (without waiting for the worker or running exit handlers).
void dump_all_fastboot_device(std::ostream& out);

}  // namespace orvek::driver
