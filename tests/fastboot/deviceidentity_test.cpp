// The rules that decide, after each walk of the bus, where the session's device is: one table
// of bus situations, each with the decision and what the session knows afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fastboot/deviceidentity.h"

namespace orvek::fastboot {
namespace {

using Kind = FollowDecision::Kind;

const usb::PortPath HOME{1, 2};
const usb::PortPath OTHER{1, 3};
const usb::PortPath SUPER{2, 5};
const usb::PortPath THIRD{2, 6};

TEST(FollowDevice, DecidesFromOneWalk) {
  struct Case {
    const char* name;
    std::optional<std::string> known;
    bool shared_before;
    std::vector<SeenDevice> walk;
    Kind kind;
    usb::PortPath where;        // Move: the new port
    std::string adopted;        // AdoptSerial: the new serial
    bool shared_after;
    bool has_reason;            // NotFound: a reason the user is told
  };
  const Case cases[] = {
      {"first walk knows no serial: stays for the connection to learn it", std::nullopt, false,
       {{"A", HOME, 3}, {"A", OTHER, 3}}, Kind::Stay, {}, "", false, false},
      {"at its port", "A", false, {{"B", OTHER, 3}, {"A", HOME, 3}}, Kind::Stay, {}, "", false, false},
      {"moved, alone with its serial", "A", false, {{"B", HOME, 3}, {"A", SUPER, 4}},
       Kind::Move, SUPER, "", false, false},
      {"twins, one at the port: stays there", "A", false,
       {{"A", OTHER, 3}, {"A", HOME, 3}, {"A", THIRD, 3}}, Kind::Stay, {}, "", true, false},
      {"moved among twins: never picks one", "A", false, {{"A", OTHER, 3}, {"A", SUPER, 4}},
       Kind::NotFound, {}, "", true, true},
      {"away, one twin left that was seen before: not followed", "A", true, {{"A", OTHER, 3}},
       Kind::NotFound, {}, "", true, true},
      {"serial changed in place, old one nowhere", "dfu-device", false, {{"REAL", HOME, 3}},
       Kind::AdoptSerial, {}, "REAL", false, false},
      {"new serial at the port while the old one is elsewhere: moved, a bystander took the port",
       "X", false, {{"Y", HOME, 3}, {"X", SUPER, 4}}, Kind::Move, SUPER, "", false, false},
      {"new serial at the port, the old one on two devices elsewhere", "X", false,
       {{"Y", HOME, 3}, {"X", SUPER, 4}, {"X", THIRD, 3}}, Kind::NotFound, {}, "", true, true},
      {"dfu-device is never followed", "dfu-device", false, {{"dfu-device", SUPER, 4}},
       Kind::NotFound, {}, "", false, false},
      {"dfu-device elsewhere blocks a new serial at the port", "dfu-device", false,
       {{"REAL", HOME, 3}, {"dfu-device", SUPER, 4}}, Kind::NotFound, {}, "", false, false},
      {"no serial at all is never followed", "", false, {{"", SUPER, 4}}, Kind::NotFound, {}, "",
       false, false},
      {"no serial, still at its port", "", false, {{"", HOME, 3}}, Kind::Stay, {}, "", false, false},
      {"a device without a serial at the port is not adopted", "A", false, {{"", HOME, 3}},
       Kind::NotFound, {}, "", false, false},
      {"nothing on the bus", "A", false, {}, Kind::NotFound, {}, "", false, false},
      {"only strangers elsewhere", "A", false, {{"B", OTHER, 3}}, Kind::NotFound, {}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceIdentity identity{c.known, HOME, c.shared_before};
    const FollowDecision decision = FollowDevice(identity, c.walk);
    EXPECT_EQ(decision.kind, c.kind);
    if (c.kind == Kind::Move) {
      EXPECT_EQ(decision.device.port_path, c.where);
    }
    if (c.kind == Kind::AdoptSerial) {
      EXPECT_EQ(decision.device.serial, c.adopted);
    }
    EXPECT_EQ(identity.serial_shared, c.shared_after);
    EXPECT_EQ(!decision.reason.empty(), c.has_reason) << decision.reason;
  }
}

TEST(FollowDevice, ReasonNamesTheSerialAndThePort) {
  DeviceIdentity identity{"SAME", HOME, false};
  const FollowDecision decision = FollowDevice(identity, {{"SAME", OTHER, 3}, {"SAME", SUPER, 4}});
  EXPECT_EQ(decision.reason,
            "the serial 'SAME' is reported by more than one device: the device is not followed "
            "away from port [1, 2]");
}

TEST(IsIdentifyingSerial, EmptyAndDfuNameNoDevice) {
  EXPECT_TRUE(IsIdentifyingSerial("0123456789ABCDEF"));
  EXPECT_FALSE(IsIdentifyingSerial(""));
  EXPECT_FALSE(IsIdentifyingSerial("dfu-device"));
}

}  // namespace
}  // namespace orvek::fastboot
