// One INFO, OKAY or FAIL packet from the device, and the callbacks the wire protocol calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvek::fastboot {

// Immutable record of one packet; both fields hold raw bytes (NUL bytes included).
struct FastbootMessage {
  const std::string message;  // the payload, bytes 4 to the end
  const std::string header;   // "INFO", "OKAY" or "FAIL"
};

// "FastbootMessage(message=..., header=...)" with unprintable bytes escaped.
std::string DescribeMessage(const FastbootMessage& record);

// Called for every INFO, OKAY and FAIL packet. A throw ends the exchange at once and reaches
// the caller instead of whatever the protocol would have done next.
using MessageCallback = std::function<void(const FastbootMessage&)>;

// Called after each data write with (bytes sent so far, total bytes). A throw is logged on the
// "fastboot" channel and ignored.
using TransferProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Writes "Got <record> from device" at information level to the general diagnostic log,
// which drops it.
void LogDeviceMessage(const FastbootMessage& record);

inline const MessageCallback DEFAULT_MESSAGE_CALLBACK = LogDeviceMessage;

}  // namespace orvek::fastboot
