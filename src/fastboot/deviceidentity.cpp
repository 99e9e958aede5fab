/*
 * Decides, from one walk of the bus, whether the session's device stayed at its port, moved, took
 * a new serial or cannot be found. FollowDevice records shared serials first, refuses when a
 * fastboot device is unreadable, and only then weighs port against serial. The set of shared
 * serials belongs to the caller's DeviceIdentity and grows from walk to walk.
 */
#include "fastboot/deviceidentity.h"

#include <map>

namespace orvek::fastboot {

namespace {

constexpr std::string_view DFU_SERIAL = "dfu-device";

using Kind = FollowDecision::Kind;

FollowDecision NotFound(std::string reason = "") { return {Kind::NotFound, {}, std::move(reason)}; }

void NoteSharedSerials(const BusWalk& walk, std::set<std::string>& shared) {
  std::map<std::string, int> carriers;
  for (const SeenDevice& device : walk.devices) {
    // Testing for exactly 2 inserts a serial once, at its second carrier.
    if (++carriers[device.serial] == 2) shared.insert(device.serial);
  }
}

std::string UnreadableReason(const BusWalk& walk) {
  return "the serial of the fastboot device at port " + base::port_path_list_text(walk.unreadable.front()) +
         " cannot be read: the job's device cannot be told from it";
}

// Needs a known serial and at least one carrier, as front() is taken unchecked; FollowDevice
// ensures both.
FollowDecision Elsewhere(const DeviceIdentity& identity, const std::vector<const SeenDevice*>& carriers) {
  const std::string& serial = *identity.serial;
  if (!IsIdentifyingSerial(serial)) return NotFound();
  if (carriers.size() > 1 || identity.shared_serials.count(serial)) {
    return NotFound("the serial '" + serial +
                    "' has been reported by more than one device: the device is not followed "
                    "away from port " +
                    base::port_path_list_text(identity.port_path));
  }
  return {Kind::Move, *carriers.front(), ""};
}

}  // namespace

bool IsIdentifyingSerial(std::string_view serial) { return !serial.empty() && serial != DFU_SERIAL; }

FollowDecision FollowDevice(DeviceIdentity& identity, const BusWalk& walk) {
  NoteSharedSerials(walk, identity.shared_serials);
  if (!walk.unreadable.empty()) return NotFound(UnreadableReason(walk));
  if (!identity.serial) return {Kind::Stay, {}, ""};
  const std::string& serial = *identity.serial;
  std::vector<const SeenDevice*> carriers;
  const SeenDevice* at_port = nullptr;
  for (const SeenDevice& device : walk.devices) {
    if (!device.fastboot) continue;
    if (device.serial == serial) carriers.push_back(&device);
    if (device.port_path == identity.port_path) at_port = &device;
  }
  // The port is tested before the carriers: with serial "A" at ports 1 and 2, a session at port 1
  // stays and never meets the refusal in Elsewhere.
  if (at_port && at_port->serial == serial) return {Kind::Stay, *at_port, ""};
  if (!carriers.empty()) return Elsewhere(identity, carriers);
  if (at_port && !at_port->serial.empty()) return {Kind::AdoptSerial, *at_port, ""};
  return NotFound();
}

}  // namespace orvek::fastboot
