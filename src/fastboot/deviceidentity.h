// Which attached device is the session's own. A session learns its device's serial at its
// first connection and from then on asks, before every operation, where that device is now.
// The rules never guess: when the bus cannot tell the session's device from another one,
// the answer is "not here", and the session's reconnection fails rather than talk to a
// bystander. Pure functions of one walk of the bus, so that every rule is tested without one.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/portpath.h"

namespace orvek::fastboot {

// One attached Android device as a walk of the bus sees it.
struct SeenDevice {
  std::string serial;
  base::PortPath port_path;
  // libusb's speed code.
  int speed = 0;
  // False for a device in ADB mode: never the session's device now, but its serial counts
  // when telling whether a serial is shared (it may come back as a fastboot device).
  bool fastboot = true;
};

// One walk of the bus.
struct BusWalk {
  // The devices whose serial could be read, in the bus's order.
  std::vector<SeenDevice> devices;
  // The fastboot devices whose serial could not be read.
  std::vector<base::PortPath> unreadable;
  // libusb's error code for each of `unreadable`, in the same order, where the walk knows it.
  std::vector<int> unreadable_errors;
};

// What the session knows of its own device between two operations.
struct DeviceIdentity {
  // Absent until the first connection.
  std::optional<std::string> serial;
  // Where the session last found it.
  base::PortPath port_path;
  // Every serial seen on two devices in one walk: such a serial cannot tell the session's
  // device from the other, so it is never followed to another port.
  std::set<std::string> shared_serials;
};

// A serial that can name one device: not empty and not "dfu-device", which devices in their
// download mode all report alike.
bool IsIdentifyingSerial(std::string_view serial);

struct FollowDecision {
  enum class Kind {
    // The session's device is at its port. With the serial on several devices, the one at
    // the port is taken: a device that re-enumerates in place on a bench of phones sharing
    // one serial looks, on the bus, just like a twin that took the port.
    Stay,
    // The session's device is at another port now (`device`).
    Move,
    // The device at the session's port reports a new serial (`device.serial`) and the known
    // one is nowhere on the bus: the same device, renamed (as "dfu-device" becoming real).
    AdoptSerial,
    // The session's device is not on the bus, or cannot be told apart from another device
    // (`reason` says which, empty when the device is simply away).
    NotFound,
  };
  Kind kind = Kind::Stay;
  SeenDevice device;
  std::string reason;
};

// The decision for `identity` after `walk`. A walk with an unreadable fastboot device finds
// nothing (that device could be the session's). A session that knows no serial yet stays at
// its port: its connection learns the serial. Adds the serials the walk shows twice to
// `identity.shared_serials`, whatever the decision.
FollowDecision FollowDevice(DeviceIdentity& identity, const BusWalk& walk);

}  // namespace orvek::fastboot
