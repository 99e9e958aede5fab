// The rules that decide, after each walk of the bus, where the session's device is: one table
// of bus situations, each with the decision and what the session knows afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fastboot/deviceidentity.h"

namespace orvek::fastboot {
namespace {

using Kind = FollowDecision::Kind;

// HOME is the port each identity below starts from; the other three are places a device may have
// moved to or where a bystander sits.
const base::PortPath HOME{1, 2};
const base::PortPath OTHER{1, 3};
const base::PortPath SUPER{2, 5};
const base::PortPath THIRD{2, 6};

// The explicit false marks the device as being in ADB mode. The rows that stop after three fields
// rely on the default and stand for fastboot devices.
SeenDevice Adb(std::string serial, base::PortPath port) { return {std::move(serial), std::move(port), 3, false}; }

TEST(FollowDevice, DecidesFromOneWalk) {
  struct Case {
    const char* name;
    std::optional<std::string> known;
    std::set<std::string> shared_before;
    BusWalk walk;
    Kind kind;
    base::PortPath where;  // Move: the new port
    std::string adopted;   // AdoptSerial: the new serial
    std::set<std::string> shared_after;
    bool has_reason;  // NotFound: a reason the user is told
  };
  // clang-format off
  const Case cases[] = {
      {"first walk knows no serial: stays for the connection to learn it", std::nullopt, {},
       {{{"A", HOME, 3}, {"A", OTHER, 3}}, {}, {}}, Kind::Stay, {}, "", {"A"}, false},
      {"at its port", "A", {}, {{{"B", OTHER, 3}, {"A", HOME, 3}}, {}, {}}, Kind::Stay, {}, "", {}, false},
      {"moved, alone with its serial", "A", {}, {{{"B", HOME, 3}, {"A", SUPER, 4}}, {}, {}}, Kind::Move,
       SUPER, "", {}, false},
      {"twins, one at the port: stays there", "A", {},
       {{{"A", OTHER, 3}, {"A", HOME, 3}, {"A", THIRD, 3}}, {}, {}}, Kind::Stay, {}, "", {"A"}, false},
      {"moved among twins: never picks one", "A", {}, {{{"A", OTHER, 3}, {"A", SUPER, 4}}, {}, {}},
       Kind::NotFound, {}, "", {"A"}, true},
      {"away, one twin left that was seen before: not followed", "A", {"A"}, {{{"A", OTHER, 3}}, {}, {}},
       Kind::NotFound, {}, "", {"A"}, true},
      {"another serial once shared does not hold this one back", "A", {"B"},
       {{{"A", SUPER, 4}}, {}, {}}, Kind::Move, SUPER, "", {"B"}, false},
      {"a twin in ADB mode makes the serial shared", "A", {}, {{{"A", HOME, 3}, Adb("A", OTHER)}, {}, {}},
       Kind::Stay, {}, "", {"A"}, false},
      {"a device in ADB mode is never followed", "A", {}, {{Adb("A", SUPER)}, {}, {}}, Kind::NotFound, {},
       "", {}, false},
      {"serial changed in place, old one nowhere", "dfu-device", {}, {{{"REAL", HOME, 3}}, {}, {}},
       Kind::AdoptSerial, {}, "REAL", {}, false},
      {"the adopted serial is already on a bystander: shared from then on", "S1", {},
       {{{"T1", HOME, 3}, {"T1", OTHER, 3}}, {}, {}}, Kind::AdoptSerial, {}, "T1", {"T1"}, false},
      {"new serial at the port while the old one is elsewhere: moved, a bystander took the port",
       "X", {}, {{{"Y", HOME, 3}, {"X", SUPER, 4}}, {}, {}}, Kind::Move, SUPER, "", {}, false},
      {"new serial at the port, the old one on two devices elsewhere", "X", {},
       {{{"Y", HOME, 3}, {"X", SUPER, 4}, {"X", THIRD, 3}}, {}, {}}, Kind::NotFound, {}, "", {"X"}, true},
      {"dfu-device is never followed", "dfu-device", {}, {{{"dfu-device", SUPER, 4}}, {}, {}},
       Kind::NotFound, {}, "", {}, false},
      {"dfu-device elsewhere blocks a new serial at the port", "dfu-device", {},
       {{{"REAL", HOME, 3}, {"dfu-device", SUPER, 4}}, {}, {}}, Kind::NotFound, {}, "", {}, false},
      {"no serial at all is never followed", "", {}, {{{"", SUPER, 4}}, {}, {}}, Kind::NotFound, {}, "",
       {}, false},
      {"no serial, still at its port", "", {}, {{{"", HOME, 3}}, {}, {}}, Kind::Stay, {}, "", {}, false},
      {"a device without a serial at the port is not adopted", "A", {}, {{{"", HOME, 3}}, {}, {}},
       Kind::NotFound, {}, "", {}, false},
      {"an unreadable serial fails the walk, which still notes the twins", "A", {},
       {{{"A", HOME, 3}, {"A", OTHER, 3}}, {THIRD}, {static_cast<int>(-3)}}, Kind::NotFound, {}, "", {"A"}, true},
      {"nothing on the bus", "A", {}, {}, Kind::NotFound, {}, "", {}, false},
      {"only strangers elsewhere", "A", {}, {{{"B", OTHER, 3}}, {}, {}}, Kind::NotFound, {}, "", {}, false},
  };
  // clang-format on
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
    EXPECT_EQ(identity.shared_serials, c.shared_after);
    EXPECT_EQ(!decision.reason.empty(), c.has_reason) << decision.reason;
  }
}

TEST(FollowDevice, ReasonsNameTheSerialOrTheUnreadableDevice) {
  DeviceIdentity identity{"SAME", HOME, {}};
  EXPECT_EQ(FollowDevice(identity, {{{"SAME", OTHER, 3}, {"SAME", SUPER, 4}}, {}, {}}).reason,
            "the serial 'SAME' has been reported by more than one device: the device is not "
            "followed away from port [1, 2]");
  EXPECT_EQ(FollowDevice(identity, {{{"SAME", HOME, 3}}, {THIRD, OTHER}, {}}).reason,
            "the serial of the fastboot device at port [2, 6] cannot be read: the job's device "
            "cannot be told from it");
}

// These two values cannot tell one device from another, which is why the table above never follows
// them to a new port.
TEST(IsIdentifyingSerial, EmptyAndDfuNameNoDevice) {
  EXPECT_TRUE(IsIdentifyingSerial("0123456789ABCDEF"));
  EXPECT_FALSE(IsIdentifyingSerial(""));
  EXPECT_FALSE(IsIdentifyingSerial("dfu-device"));
}

}  // namespace
}  // namespace orvek::fastboot
