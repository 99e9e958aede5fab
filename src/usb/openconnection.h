// The open part of a UsbHandle: the libusb device handle and the claimed interface.
// It is shared with the registry of open handles (weakly), so that opening another handle on
// the same port path can close it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/portpath.h"
#include "usb/libusbseam.h"

namespace orvek::usb {

class OpenConnection {
 public:
  // `description` names the device in the (dropped) close record.
  explicit OpenConnection(std::string description) : description_(std::move(description)) {}

  bool is_open() const { return device_handle_.has_value(); }

  // The open device handle. Only valid while is_open().
  DeviceHandle& device_handle() { return *device_handle_; }

  // Takes ownership of an opened device and its claimed interface.
  void Adopt(DeviceHandle device_handle, ClaimedInterface claimed);

  // Releases the interface and closes the device. A libusb error on the way is written at
  // information level to the "android_usb" channel and swallowed; afterwards the connection is
  // closed whatever happened. Does nothing when not open. Never throws.
  void Close() noexcept;

 private:
  std::string description_;
  // Declared in the order they are acquired, so they are released in reverse.
  std::optional<DeviceHandle> device_handle_;
  std::optional<ClaimedInterface> claimed_;
};

// The process-wide registry of open handles: port path -> the connection opened last there.
// It does not keep connections alive; one lock guards it.

// Closes the live connection registered for `port_path`, if any.
void CloseRegisteredConnection(const base::PortPath& port_path);

// Registers `connection` for `port_path`, replacing the previous entry.
void RegisterConnection(const base::PortPath& port_path, const std::shared_ptr<OpenConnection>& connection);

}  // namespace orvek::usb
