#include "fastboot/deviceidentity.h"

#include <algorithm>

namespace orvek::fastboot {

namespace {

constexpr std::string_view DFU_SERIAL = "dfu-device";

using Kind = FollowDecision::Kind;

FollowDecision NotFound(std::string reason = "") {
  return {Kind::NotFound, {}, std::move(reason)};
}

std::string Quoted(const std::string& serial) { return "'" + serial + "'"; }

FollowDecision Elsewhere(const DeviceIdentity& identity, const std::vector<const SeenDevice*>& carriers) {
  const std::string& serial = *identity.serial;
  if (!IsIdentifyingSerial(serial)) return NotFound();
  if (carriers.size() > 1 || identity.serial_shared) {
    return NotFound("the serial " + Quoted(serial) +
                    " is reported by more than one device: the device is not followed away from port " +
                    usb::PortPathListText(identity.port_path));
  }
  return {Kind::Move, *carriers.front(), ""};
}

}  // namespace

bool IsIdentifyingSerial(std::string_view serial) { return !serial.empty() && serial != DFU_SERIAL; }

FollowDecision FollowDevice(DeviceIdentity& identity, const std::vector<SeenDevice>& seen) {
  if (!identity.serial) return {Kind::Stay, {}, ""};
  const std::string& serial = *identity.serial;
  std::vector<const SeenDevice*> carriers;
  const SeenDevice* at_port = nullptr;
  for (const SeenDevice& device : seen) {
    if (device.serial == serial) carriers.push_back(&device);
    if (device.port_path == identity.port_path) at_port = &device;
  }
  if (carriers.size() > 1) identity.serial_shared = true;
  if (at_port && at_port->serial == serial) return {Kind::Stay, *at_port, ""};
  if (!carriers.empty()) return Elsewhere(identity, carriers);
  if (at_port && !at_port->serial.empty()) return {Kind::AdoptSerial, *at_port, ""};
  return NotFound();
}

}  // namespace orvek::fastboot
