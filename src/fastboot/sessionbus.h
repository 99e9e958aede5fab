// What the device session asks of the bus and the clock: one walk of the attached devices, a
// connection to the device at a port, the pause between attempts, and the host's budget for
// USB transfers. UsbSessionBus is the real one; tests hand the session a scripted bus and
// clock, so that its rules run without a device and without waiting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/portpath.h"
#include "fastboot/commands.h"
#include "fastboot/deviceidentity.h"

namespace orvek::fastboot {

class SessionBus {
 public:
  virtual ~SessionBus() = default;

  // The fastboot devices, then the ADB ones (deviceidentity.h). Throws what listing throws.
  virtual BusWalk Walk() = 0;
  // Connects `device` to the device at `port_path` (or, with none, the one with `serial`).
  // Throws what opening throws.
  virtual void Connect(FastbootCommands& device, const base::PortPath& port_path, const std::string& serial) = 0;
  // The pause between two connection attempts.
  virtual void Pause(std::chrono::milliseconds duration) = 0;
  // The host's limit for USB transfers in flight, in MB, when the system tells it.
  virtual std::optional<long> UsbMemoryLimitMb() = 0;
};

// The bus through libusb, the clock of the thread.
std::unique_ptr<SessionBus> MakeUsbSessionBus();

}  // namespace orvek::fastboot
