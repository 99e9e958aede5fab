/*
 * Holds an opened device with its claimed interface, and a process-wide map from port path to the
 * latest connection there. The map holds weak pointers, so the users of a connection decide how
 * long it lives.
 */
#include "usb/openconnection.h"

#include <map>
#include <mutex>

#include "usb/usberror.h"
#include "usb/usblog.h"

namespace orvek::usb {

void OpenConnection::Adopt(DeviceHandle device_handle, ClaimedInterface claimed) {
  // Whatever was open before is released first, so one connection never holds two devices.
  Close();
  device_handle_.emplace(std::move(device_handle));
  claimed_.emplace(std::move(claimed));
}

void OpenConnection::Close() noexcept {
  if (!is_open()) {
    return;
  }
  try {
    if (claimed_) {
      claimed_->Release();
    }
  } catch (const LibusbError& error) {
    ANDROID_USB_LOG.Info("USBError while closing handle " + description_ + ": " + error.what());
  }
  // The claim goes first: its destructor may still use the raw handle that the next line closes.
  claimed_.reset();
  device_handle_.reset();
}

namespace {

struct Registry {
  std::mutex lock;
  std::map<base::PortPath, std::weak_ptr<OpenConnection>> connections;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void CloseRegisteredConnection(const base::PortPath& port_path) {
  Registry& registry = TheRegistry();
  const std::lock_guard guard(registry.lock);
  const auto entry = registry.connections.find(port_path);
  if (entry == registry.connections.end()) {
    return;
  }
  // The shared pointer keeps the connection alive during Close, which runs under the registry lock
  // and so must not call back into the registry.
  if (const std::shared_ptr<OpenConnection> previous = entry->second.lock()) {
    previous->Close();
  }
}

void RegisterConnection(const base::PortPath& port_path, const std::shared_ptr<OpenConnection>& connection) {
  Registry& registry = TheRegistry();
  const std::lock_guard guard(registry.lock);
  // Drops entries whose connection is gone, so the map does not grow with every port ever used.
  std::erase_if(registry.connections, [](const auto& entry) { return entry.second.expired(); });
  registry.connections[port_path] = connection;
}

}  // namespace orvek::usb
