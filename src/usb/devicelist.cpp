/*
 * Lists the fastboot handles and turns each into a plain record. The serial is read apart from the
 * other details because its failure is tolerated: the record stays, marked offline. LibusbError
 * goes no further than this code.
 */
#include "usb/devicelist.h"

#include <optional>

#include "usb/androidinterfaces.h"
#include "usb/usberror.h"
#include "usb/usbspeed.h"

namespace orvek::usb {

namespace {

std::optional<DeviceRecord> RecordOf(const UsbHandle& handle) {
  DeviceRecord record;
  try {
    record.serial = handle.serial_number();
    // Reached only when the serial read did not throw, so online doubles as the sign that the
    // serial was read.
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

}  // namespace

std::vector<DeviceRecord> get_all_fastboot_device() {
  std::vector<UsbHandle> handles;
  try {
    handles = ListFastbootHandles();
  } catch (const LibusbError&) {
    return {};
  }
  std::vector<DeviceRecord> records;
  for (const UsbHandle& handle : handles) {
    // A device without its IDs, port path or speed is skipped and the loop goes on with the next
    // one.
    if (auto record = RecordOf(handle)) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

}  // namespace orvek::usb
