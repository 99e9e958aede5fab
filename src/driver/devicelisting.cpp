#include "driver/devicelisting.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/jsontext.h"
#include "base/portpath.h"

namespace orvek::driver {

namespace {

std::string port_path_array(const base::PortPath& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? ", " : "") + std::to_string(path[i]);
  return out + "]";
}

std::string record_object(const usb::DeviceRecord& record) {
  return "{\"vendorId\": " + std::to_string(record.vendorId) + ", \"productId\": " + std::to_string(record.productId) +
         ", \"serial\": " + base::json_string(record.serial) + ", \"portPath\": " + port_path_array(record.portPath) +
         ", \"speed\": " + std::to_string(record.speed) + ", \"speed_desc\": " + base::json_string(record.speed_desc) +
         ", \"online\": " + (record.online ? "true" : "false") + "}";
}

// What the listing worker hands back. Shared, so that a worker left behind when the time
// runs out still writes into live memory until the process ends.
struct ListingResult {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::vector<usb::DeviceRecord>> records;
};

[[noreturn]] void write_empty_list_and_quit(std::ostream& out) {
  out << EMPTY_DEVICE_LIST << "\n" << std::flush;
  std::fflush(stdout);
  // The worker may be inside libusb with objects in use; no destructor or exit handler may
  // run under it, so the process ends here and now.
  _exit(0);
}

}  // namespace

std::string device_list_document(const std::vector<usb::DeviceRecord>& records) {
  std::string out = "{\"all\": [";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? ", " : "") + record_object(records[i]);
  return out + "], \"length\": " + std::to_string(records.size()) + "}";
}

void dump_all_fastboot_device(std::ostream& out) {
  auto result = std::make_shared<ListingResult>();
  std::thread worker([result] {
    std::vector<usb::DeviceRecord> records;
    try {
      records = usb::get_all_fastboot_device();
    } catch (...) {
      // Anything unexpected counts as an unreadable bus: no devices.
    }
    const std::lock_guard lock(result->mutex);
    result->records = std::move(records);
    result->done.notify_one();
  });
  std::unique_lock lock(result->mutex);
  if (!result->done.wait_for(lock, LISTING_TIME_LIMIT, [&] { return result->records.has_value(); })) {
    write_empty_list_and_quit(out);
  }
  const std::vector<usb::DeviceRecord> records = std::move(*result->records);
  lock.unlock();
  worker.join();
  out << device_list_document(records) << "\n" << std::flush;
}

}  // namespace orvek::driver
