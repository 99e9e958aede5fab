/*
 * Checks how a JSON scenario and its text values become configuration, and checks the Sha256 class
 * against known digests. The small parsers for sizes, port paths and speeds are tested directly,
 * then through ParseDevice with a device that uses many settings at once. ParseScenario is given
 * faulty scenarios and must name the mistake. The tests share no state.
 */
#include "daemon/scenario.h"

#include <gtest/gtest.h>

#include "daemon/sha256.h"

namespace vusb {
namespace {

using nlohmann::json;

TEST(Scenario, SizesPortPathsAndSpeeds) {
  struct SizeCase {
    const char* text;
    // Suffixes are powers of two: K is 1024, so "8K" gives 8192, and 64M is 64 shifted left by 20.
    // Hexadecimal needs its 0x prefix.
    uint64_t value;
  } sizes[] = {{"4096", 4096}, {"0x1000", 4096}, {"64M", 64ull << 20}, {"2G", 2ull << 30}, {"8K", 8192}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSize(c.text), c.value);
  }
  for (const char* bad : {"", "12Q", "M", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseSize(bad), std::invalid_argument);
  }
  EXPECT_EQ(ParsePortPath("1-2-4"), (PortPath{1, 2, 4}));
  // A path needs a bus and at least one port, with a number on both sides of every dash.
  for (const char* bad : {"1", "1--2", "1-x", "-1-2", "1-2-"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParsePortPath(bad), std::invalid_argument);
  }
  // Speeds can be given by name or by number; the numbers match libusb's speed codes, where 3 is
  // high and 4 is super.
  EXPECT_EQ(ParseSpeed("super"), 4);
  EXPECT_EQ(ParseSpeed("3"), 3);
  EXPECT_THROW(ParseSpeed("warp"), std::invalid_argument);
}

TEST(Scenario, ADeviceWithEveryKindOfSetting) {
  // The ids are written once as a hexadecimal string and once as a plain number, as both forms are
  // accepted. The null serial means a device without one.
  DeviceConfig device = ParseDevice(json::parse(R"({
    "name": "phone", "mode": "adb", "port": "2-1-3", "speed": "super", "vendor_id": "0x18d1",
    "product_id": 20193, "serial": null, "kernel_driver": true, "rate": "usb2",
    "max_download_size": "512M", "vars": {"storage": "64G"}, "partitions": {"boot": "64M"},
    "oem": {"x": {"info": ["a"], "fail": "no"}},
    "after_reboot": {"delay_ms": 300, "port": "1-5", "speed": "high"},
    "faults": [{"type": "fail", "command": "flash:*", "nth": 2, "message": "bad block"},
               {"type": "leave_during_download", "after_bytes": "1M", "return": {"port": "2-2"}}]
  })"));
  EXPECT_EQ(device.mode, Mode::Adb);
  EXPECT_EQ(device.port, (PortPath{2, 1, 3}));
  EXPECT_EQ(device.speed, 4);
  EXPECT_EQ(device.vendor_id, 0x18d1);
  EXPECT_EQ(device.product_id, 20193);
  EXPECT_FALSE(device.serial.has_value());
  EXPECT_TRUE(device.kernel_driver);
  // The name "usb2" stands for a rate of 40 million bytes per second.
  EXPECT_DOUBLE_EQ(device.rate, 40e6);
  EXPECT_EQ(device.max_download_size, 512u << 20);
  EXPECT_EQ(device.partitions.at(0).size, 64u << 20);
  EXPECT_TRUE(device.oem.at("x").fail);
  EXPECT_TRUE(device.after_reboot.comes_back);
  EXPECT_EQ(device.after_reboot.delay_ms, 300);
  EXPECT_EQ(*device.after_reboot.port, (PortPath{1, 5}));
  // An assertion that stops the test, since the lines below index both faults.
  ASSERT_EQ(device.faults.size(), 2u);
  EXPECT_EQ(device.faults[0].pattern, "flash:*");
  EXPECT_EQ(device.faults[0].nth, 2);
  EXPECT_EQ(*device.faults[1].after_bytes, 1u << 20);
  EXPECT_EQ(*device.faults[1].back.port, (PortPath{2, 2}));
}

TEST(Scenario, MistakesAreNamed) {
  struct Case {
    const char* scenario;
    const char* message;
  } cases[] = {
      {R"({"devices": [{"name": "a", "serail": "x"}]})", "unknown key \"serail\" in a device"},
      {R"({"devices": [{"name": "a", "faults": [{"type": "explode"}]}]})", "unknown fault type \"explode\""},
      {R"({"devices": [{"name": "a"}, {"name": "a"}]})", "duplicate device name \"a\""},
      {R"({"devices": [{"name": "a/b"}]})", "bad device name \"a/b\""},
      {R"({"devices": [{"name": "a", "faults": [{"type": "leave_during_download"}]}]})",
       "leave_during_download needs after_bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    try {
      ParseScenario(json::parse(c.scenario));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      // Compares the whole message, so rewording one in the parser means changing it here too.
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(Sha256, KnownDigests) {
  // The lengths are 0, 3, 56 and 1000 bytes. At 56 the padding byte and the 8-byte length no
  // longer fit into the 64-byte block, which forces a second one; 1000 spans several blocks in a
  // single Update.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    Sha256 digest;
    digest.Update(c.input.data(), c.input.size());
    EXPECT_EQ(digest.HexDigest(), c.digest);
  }
}

}  // namespace
}  // namespace vusb
