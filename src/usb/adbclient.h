// A small ADB host client over the USB transport: enough to connect to one device without a
// key and start one shell command. Used to send a device running its normal system into
// its bootloader.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "usb/adbmessage.h"
#include "usb/usbhandle.h"

namespace orvek::usb {

inline constexpr int ADB_TIMEOUT_MS = 5000;

// The device would not connect or refused the service.
class AdbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AdbClient {
 public:
  // Opens the ADB interface (255/66/1) of the device at `port_path_text` (read as the
  // transport reads port paths) and completes the CNXN handshake without offering a key.
  // Throws base::PortPathFormatError, DeviceNotFoundError, LibusbError, the transfer errors, and
  // AdbError when the device answers with AUTH or with anything but CNXN.
  static AdbClient Connect(const std::string& port_path_text, int timeout_ms = ADB_TIMEOUT_MS);

  // Opens "shell:" + `command` and returns once the device has accepted it (OKAY). Its output
  // is not collected; once accepted, a device that goes away (as a rebooting one does) is not
  // a failure. Throws AdbError when the device refuses the service, and the transfer errors
  // of anything before the acceptance.
  void Shell(const std::string& command);

 private:
  AdbClient(UsbHandle handle, int timeout_ms);
  void Send(const adb::Message& message);
  adb::Message Receive();
  void DrainUntilClosed(std::uint32_t local_id, std::uint32_t remote_id) noexcept;

  UsbHandle handle_;
  int timeout_ms_;
  adb::MessageReader reader_;
};

}  // namespace orvek::usb
