/*
 * Drives AdbModel, the device side of the adb protocol, with hand-built host messages and checks
 * what it sends back. Message builds the bytes of one message, Feed hands them to Receive as one
 * transfer and collects the packets sent along with the returned event, and Word picks header
 * fields out of a packet. A model keeps its state between Feed calls, so the order matters: CNXN
 * comes first, and an OPEN is served only once the handshake has let the host in.
 */
#include "daemon/adbmodel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vusb {
namespace {

using Packets = std::vector<std::string>;

std::string Message(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& payload) {
  return AdbModel::Encode(command, arg0, arg1, payload) + payload;
}

struct Exchange {
  Packets packets;
  AdbModel::Event event;
};

Exchange Feed(AdbModel& model, const std::string& bytes) {
  Exchange result;
  std::vector<std::string> log;
  result.event = model.Receive(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
      [&](std::string p) { result.packets.push_back(std::move(p)); }, log);
  return result;
}

// The index counts 32-bit words from the start of the packet: 0 is the command, 1 and 2 are arg0
// and arg1, 3 is the payload length. The packet must hold at least 4 * index + 4 bytes, as nothing
// here checks it.
uint32_t Word(const std::string& packet, int index) {
  uint32_t value;
  std::memcpy(&value, packet.data() + 4 * index, 4);
  return value;
}

// The explicit lengths keep the trailing NUL in the payload, which a plain literal would lose:
// "host::" is 6 characters, so 7 with the NUL.
const std::string kHostBanner("host::\0", 7);
const std::string kReboot("shell:reboot bootloader\0", 24);

TEST(AdbModel, HandshakeThenRebootIntoTheBootloader) {
  AdbModel model(false);
  Exchange hello = Feed(model, Message(AdbModel::kCnxn, 0x01000001, 4096, kHostBanner));
  ASSERT_EQ(hello.packets.size(), 2u);
  EXPECT_EQ(Word(hello.packets[0], 0), AdbModel::kCnxn);
  EXPECT_EQ(Word(hello.packets[0], 3), hello.packets[1].size());
  EXPECT_EQ(Word(hello.packets[0], 5), AdbModel::kCnxn ^ 0xffffffffu);
  EXPECT_EQ(hello.packets[1].substr(0, 8), "device::");

  // Header and payload in separate transfers, as most hosts send them.
  std::string open = Message(AdbModel::kOpen, 7, 0, kReboot);
  // The 24 bytes of the header alone bring no answer; the model has to remember them until the
  // payload arrives in the next call.
  EXPECT_EQ(Feed(model, open.substr(0, 24)).packets, Packets{});
  Exchange reboot = Feed(model, open.substr(24));
  EXPECT_EQ(reboot.event, AdbModel::Event::RebootBootloader);
  ASSERT_EQ(reboot.packets.size(), 3u);
  uint32_t expected[] = {AdbModel::kOkay, AdbModel::kWrte, AdbModel::kClse};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Word(reboot.packets[i], 0), expected[i]);
    EXPECT_EQ(Word(reboot.packets[i], 2), 7u) << "addressed to the host's stream";
  }
}

TEST(AdbModel, ADeviceThatDemandsAuthenticationNeverLetsAKeylessHostIn) {
  AdbModel model(true);
  Exchange hello = Feed(model, Message(AdbModel::kCnxn, 0x01000001, 4096, kHostBanner));
  ASSERT_EQ(hello.packets.size(), 2u);
  EXPECT_EQ(Word(hello.packets[0], 0), AdbModel::kAuth);
  EXPECT_EQ(Word(hello.packets[0], 1), 1u) << "a token";
  Exchange signature = Feed(model, Message(AdbModel::kAuth, 2, 0, std::string(256, 's')));
  ASSERT_EQ(signature.packets.size(), 2u);
  EXPECT_EQ(Word(signature.packets[0], 0), AdbModel::kAuth) << "a new token, not CNXN";
  Exchange open = Feed(model, Message(AdbModel::kOpen, 1, 0, kReboot));
  EXPECT_EQ(open.event, AdbModel::Event::None);
  EXPECT_EQ(open.packets, Packets{});
}

TEST(AdbModel, OtherServicesAreRefused) {
  AdbModel model(false);
  Feed(model, Message(AdbModel::kCnxn, 0x01000001, 4096, kHostBanner));
  Exchange open = Feed(model, Message(AdbModel::kOpen, 3, 0, std::string("shell:ls\0", 9)));
  EXPECT_EQ(open.event, AdbModel::Event::None);
  ASSERT_EQ(open.packets.size(), 1u);
  EXPECT_EQ(Word(open.packets[0], 0), AdbModel::kClse);
}

}  // namespace
}  // namespace vusb
