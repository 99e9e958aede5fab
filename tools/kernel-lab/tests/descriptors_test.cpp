// The descriptors the usbredir bridge answers with, checked field by field against what
// a host's USB stack reads from them.
#include "bridge/descriptors.h"

#include <gtest/gtest.h>
#include <usbredirproto.h>

namespace klab {
namespace {

// Builds one listing entry with a single interface and a pair of endpoints, 0x81 (IN) and 0x01
// (OUT), which share one packet size. Only speed, packet size and serial index vary; speeds 4 and
// up also move the device to bus 2.
nlohmann::json Entry(int speed, int packet, int serial_index) {
  return {
      {"id", 7},
      {"name", "phone"},
      {"bus", speed >= 4 ? 2 : 1},
      {"ports", {3}},
      {"address", 5},
      {"speed", speed},
      {"vendor_id", 0x18d1},
      {"product_id", 0x4ee0},
      {"serial_index", serial_index},
      {"interfaces",
       {{{"number", 0},
         {"class", 255},
         {"subclass", 66},
         {"protocol", 3},
         {"endpoints", {{{"address", 0x81}, {"max_packet", packet}}, {{"address", 0x01}, {"max_packet", packet}}}}}}}};
}

// Reads a 16-bit field with its low byte first, so the bytes 0x00, 0x03 give 0x0300. at() makes a
// descriptor that is too short throw instead of being read past its end.
unsigned Word(const std::vector<uint8_t>& bytes, size_t at) { return bytes.at(at) | (bytes.at(at + 1) << 8); }

TEST(Descriptors, FollowTheSpeed) {
  struct Row {
    int speed, packet;
    unsigned bcd_usb, ep0;
    uint8_t redir_speed;
    size_t config_length;
    uint8_t bos_capabilities;
  };
  // The configuration length adds 9 bytes of configuration, 9 of interface and 7 per endpoint: 32
  // in all. From speed 4 each endpoint also has a 6-byte companion, giving 44. The ep0 value 9 is
  // an exponent there (2^9 = 512 bytes), while 64 is a plain byte count.
  const Row rows[] = {
      {1, 64, 0x0200, 64, usb_redir_speed_low, 9 + 9 + 2 * 7, 1},
      {2, 64, 0x0200, 64, usb_redir_speed_full, 9 + 9 + 2 * 7, 1},
      {3, 512, 0x0200, 64, usb_redir_speed_high, 9 + 9 + 2 * 7, 1},
      {4, 1024, 0x0300, 9, usb_redir_speed_super, 9 + 9 + 2 * (7 + 6), 2},
      {5, 1024, 0x0300, 9, usb_redir_speed_super, 9 + 9 + 2 * (7 + 6), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("speed " + std::to_string(row.speed));
    DeviceInfo device = ParseListing(Entry(row.speed, row.packet, 3));
    EXPECT_EQ(RedirSpeed(row.speed), row.redir_speed);

    std::vector<uint8_t> dev = DeviceDescriptor(device);
    // Stops the test on a wrong size, because the [] reads below are unchecked.
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[0], 18);
    EXPECT_EQ(Word(dev, 2), row.bcd_usb);
    EXPECT_EQ(dev[7], row.ep0);
    EXPECT_EQ(Word(dev, 8), 0x18d1u);
    EXPECT_EQ(Word(dev, 10), 0x4ee0u);
    EXPECT_EQ(dev[16], 3);  // serial string index
    EXPECT_EQ(dev[17], 1);  // one configuration

    std::vector<uint8_t> config = ConfigurationDescriptor(device);
    ASSERT_EQ(config.size(), row.config_length);
    EXPECT_EQ(Word(config, 2), row.config_length);
    // Within what a USB 2 port (500 mA) and a USB 3 port (900 mA) give.
    EXPECT_LE(config[8] * (row.speed >= 4 ? 8 : 2), row.speed >= 4 ? 900 : 500);
    // The interface descriptor starts at byte 9, right behind the configuration header; its bytes
    // 5 to 7 are class, subclass and protocol.
    EXPECT_EQ(config[9 + 5], 255);
    EXPECT_EQ(config[9 + 6], 66);
    EXPECT_EQ(config[9 + 7], 3);
    // 18 is where the first endpoint starts. The second is expected at 18 + 7 = 25, or at 18 + 7 +
    // 6 = 31 when companions are present.
    size_t at = 18;
    for (uint8_t address : {0x81, 0x01}) {
      EXPECT_EQ(config.at(at + 1), 5);
      EXPECT_EQ(config.at(at + 2), address);
      EXPECT_EQ(config.at(at + 3), 2);  // bulk
      EXPECT_EQ(Word(config, at + 4), static_cast<unsigned>(row.packet));
      at += 7;
      if (row.speed >= 4) {
        EXPECT_EQ(config.at(at + 1), 0x30);  // SuperSpeed endpoint companion
        at += 6;
      }
    }

    std::vector<uint8_t> bos = BosDescriptor(device);
    EXPECT_EQ(Word(bos, 2), bos.size());
    EXPECT_EQ(bos[4], row.bos_capabilities);
  }
}

// Index 0 is how USB says that a device has no such string.
TEST(Descriptors, WithoutSerialTheIndexIsZero) { EXPECT_EQ(DeviceDescriptor(ParseListing(Entry(3, 512, 0)))[16], 0); }

TEST(Descriptors, StringsAreUtf16) {
  EXPECT_EQ(LanguageDescriptor(), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  EXPECT_EQ(StringDescriptor("KL"), (std::vector<uint8_t>{6, 3, 'K', 0, 'L', 0}));
  // An empty text still gives the two header bytes, length and type.
  EXPECT_EQ(StringDescriptor(""), (std::vector<uint8_t>{2, 3}));
  // A descriptor's length is one byte: longer texts are cut at 126 characters.
  EXPECT_EQ(StringDescriptor(std::string(300, 'x')).size(), 254u);
}

TEST(Descriptors, ListingWithoutAFieldIsRefused) {
  nlohmann::json entry = Entry(3, 512, 3);
  // Shows that a missing speed is an error and is not replaced by a default.
  entry.erase("speed");
  EXPECT_THROW(ParseListing(entry), nlohmann::json::exception);
}

}  // namespace
}  // namespace klab
