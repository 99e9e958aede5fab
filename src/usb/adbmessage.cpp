/*
 * Encodes ADB message headers and cuts the incoming byte stream back into messages. EncodeHeader
 * gives the header alone, and AdbClient::Send writes the payload after it. Append gathers bytes in
 * pending_, and Next removes one whole message from its front, so transfers need not line up with
 * messages.
 */
#include "usb/adbmessage.h"

#include <stdexcept>

namespace orvek::usb::adb {

namespace {

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

std::uint32_t GetLe32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  }
  return value;
}

}  // namespace

std::vector<std::uint8_t> EncodeHeader(const Message& message) {
  std::uint32_t sum = 0;
  for (const char c : message.payload) {
    // The cast makes byte 0xff add 255 even where char is signed.
    sum += static_cast<std::uint8_t>(c);
  }
  std::vector<std::uint8_t> out;
  out.reserve(HEADER_SIZE);
  PutLe32(out, message.command);
  PutLe32(out, message.arg0);
  PutLe32(out, message.arg1);
  PutLe32(out, static_cast<std::uint32_t>(message.payload.size()));
  PutLe32(out, sum);
  PutLe32(out, message.command ^ 0xffffffffu);
  return out;
}

void MessageReader::Append(const std::vector<std::uint8_t>& bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::optional<Message> MessageReader::Next() {
  if (pending_.size() < HEADER_SIZE) {
    return std::nullopt;
  }
  const std::uint32_t command = GetLe32(pending_, 0);
  const std::uint32_t length = GetLe32(pending_, 12);
  // Checked before waiting for the payload, so a bad length is not waited for. The header stays in
  // pending_, so a later Next throws again.
  if (GetLe32(pending_, 20) != (command ^ 0xffffffffu) || length > MAX_PAYLOAD) {
    throw std::runtime_error("malformed ADB message header");
  }
  if (pending_.size() < HEADER_SIZE + length) {
    return std::nullopt;
  }
  const auto payload_begin = pending_.begin() + HEADER_SIZE;
  Message message{command, GetLe32(pending_, 4), GetLe32(pending_, 8),
                  std::string(payload_begin, payload_begin + length)};
  pending_.erase(pending_.begin(), payload_begin + length);
  return message;
}

}  // namespace orvek::usb::adb
