// ADB's USB messages: a 24-byte little-endian header (command, two arguments, payload length,
// payload byte sum, command xor 0xffffffff) followed by the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvek::usb::adb {

inline constexpr std::uint32_t A_CNXN = 0x4e584e43;
inline constexpr std::uint32_t A_AUTH = 0x48545541;
inline constexpr std::uint32_t A_OPEN = 0x4e45504f;
inline constexpr std::uint32_t A_OKAY = 0x59414b4f;
inline constexpr std::uint32_t A_WRTE = 0x45545257;
inline constexpr std::uint32_t A_CLSE = 0x45534c43;
inline constexpr std::size_t HEADER_SIZE = 24;
inline constexpr std::uint32_t MAX_PAYLOAD = 256 * 1024;

struct Message {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::string payload;
};

// The header and the payload, as they go on the wire.
std::vector<std::uint8_t> EncodeHeader(const Message& message);

// Collects the bytes of incoming transfers and hands out whole messages.
class MessageReader {
 public:
  void Append(const std::vector<std::uint8_t>& bytes);
  // The next whole message, or nothing while one is incomplete. Throws std::runtime_error on
  // a header whose check word is wrong or whose payload is longer than MAX_PAYLOAD.
  std::optional<Message> Next();

 private:
  std::vector<std::uint8_t> pending_;
};

}  // namespace orvek::usb::adb
