#include "fastboot/unreadablehint.h"

namespace orvek::fastboot {

namespace {

std::string ErrorName(int error) {
  static const char* const NAMES[] = {
      "LIBUSB_ERROR_IO",        "LIBUSB_ERROR_INVALID_PARAM", "LIBUSB_ERROR_ACCESS",  "LIBUSB_ERROR_NO_DEVICE",
      "LIBUSB_ERROR_NOT_FOUND", "LIBUSB_ERROR_BUSY",          "LIBUSB_ERROR_TIMEOUT", "LIBUSB_ERROR_OVERFLOW",
      "LIBUSB_ERROR_PIPE",      "LIBUSB_ERROR_INTERRUPTED",   "LIBUSB_ERROR_NO_MEM",  "LIBUSB_ERROR_NOT_SUPPORTED"};
  if (error <= -1 && error >= -12) return NAMES[-error - 1];
  return error == 0 ? "its serial could not be read" : "libusb error " + std::to_string(error);
}

}  // namespace

std::string UnreadableDeviceHint(const base::PortPath& port, int error) {
  return "orvek-flasher: the fastboot device at port " + base::port_path_text(port) + " cannot be read (" +
         (UnreadableCause(error).empty() ? ErrorName(error) : UnreadableCause(error)) +
         "); a job tells its own device from the others only when every fastboot device on the host can be read, "
         "so it cannot reconnect while that device is there: unplug it, or let this program open it, then start the "
         "job again";
}

}  // namespace orvek::fastboot
