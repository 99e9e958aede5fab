#include "usb/devicelist.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "usb/androidinterfaces.h"
#include "usb/jsontext.h"
#include "usb/usberror.h"
#include "usb/usbspeed.h"

namespace orvek::usb {

namespace {

std::optional<DeviceRecord> RecordOf(const UsbHandle& handle) {
  DeviceRecord record;
  try {
    record.serial = handle.serial_number();
    record.online = true;
  } catch (const LibusbError&) {
    record.serial.clear();
    record.online = false;
  }
  try {
    record.vendorId = handle.vendor_id();
    record.productId = handle.product_id();
    record.portPath = handle.port_path();
    record.speed = handle.device().Speed();
  } catch (const LibusbError&) {
    return std::nullopt;
  }
  record.speed_desc = get_usb_version_by_number(record.speed);
  return record;
}

std::string PortPathArray(const PortPath& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(path[i]);
  }
  return out + "]";
}

std::string RecordObject(const DeviceRecord& record) {
  return "{\"vendorId\": " + std::to_string(record.vendorId) +
         ", \"productId\": " + std::to_string(record.productId) +
         ", \"serial\": " + JsonString(record.serial) +
         ", \"portPath\": " + PortPathArray(record.portPath) +
         ", \"speed\": " + std::to_string(record.speed) +
         ", \"speed_desc\": " + JsonString(record.speed_desc) +
         ", \"online\": " + (record.online ? "true" : "false") + "}";
}

// What the listing worker hands back. Shared, so that a worker left behind when the time
// runs out still writes into live memory until the process ends.
struct ListingResult {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::vector<DeviceRecord>> records;
};

[[noreturn]] void WriteEmptyListAndQuit() {
  std::cout << EMPTY_DEVICE_LIST << "\n" << std::flush;
  std::fflush(stdout);
  // The worker may be inside libusb with objects in use; no destructor or exit handler may
  // run under it, so the process ends here and now.
  _exit(0);
}

}  // namespace

std::vector<UsbHandle> ListFastbootHandles() {
  return UsbHandle::FindDevices(InterfaceMatcher(ANDROID_CLASS, ANDROID_SUBCLASS, FASTBOOT_PROTOCOL))
      .All();
}

std::vector<DeviceRecord> get_all_fastboot_device() {
  std::vector<UsbHandle> handles;
  try {
    handles = ListFastbootHandles();
  } catch (const LibusbError&) {
    return {};
  }
  std::vector<DeviceRecord> records;
  for (const UsbHandle& handle : handles) {
    if (auto record = RecordOf(handle)) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

std::string DeviceListDocument(const std::vector<DeviceRecord>& records) {
  std::string out = "{\"all\": [";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += (i ? ", " : "") + RecordObject(records[i]);
  }
  return out + "], \"length\": " + std::to_string(records.size()) + "}";
}

void dump_all_fastboot_device() {
  auto result = std::make_shared<ListingResult>();
  std::thread worker([result] {
    std::vector<DeviceRecord> records;
    try {
      records = get_all_fastboot_device();
    } catch (...) {
      // Anything unexpected counts as an unreadable bus: no devices.
    }
    const std::lock_guard lock(result->mutex);
    result->records = std::move(records);
    result->done.notify_one();
  });
  std::unique_lock lock(result->mutex);
  if (!result->done.wait_for(lock, LISTING_TIME_LIMIT, [&] { return result->records.has_value(); })) {
    WriteEmptyListAndQuit();
  }
  const std::vector<DeviceRecord> records = std::move(*result->records);
  lock.unlock();
  worker.join();
  std::cout << DeviceListDocument(records) << "\n" << std::flush;
}

}  // namespace orvek::usb
