// The wire protocol's own failures. They belong to the transport's error family
// (usb::CommonUsbError) through usb::FormatMessageWithArgumentsException.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "usb/usberror.h"

namespace orvek::fastboot {

// Payload and header bytes as they appear in messages: printable bytes as they are, control
// bytes (NUL included) as \xNN.
std::string PrintableBytes(std::string_view bytes);

// "DATA" announced another size than the one asked for. No data was sent.
class FastbootTransferError : public usb::FormatMessageWithArgumentsException {
 public:
  FastbootTransferError(std::uint64_t size_asked, std::uint64_t size_announced);
};

// A success final arrived that is not the one expected.
class FastbootStateMismatch : public usb::FormatMessageWithArgumentsException {
 public:
  FastbootStateMismatch(std::string_view expected_header, std::string_view received_header);
};

// The device answered "FAIL"; the text is "FAIL: " and the device's reason.
class FastbootRemoteFailure : public usb::FormatMessageWithArgumentsException {
 public:
  explicit FastbootRemoteFailure(std::string_view payload);
};

// The data source ran dry before the announced number of bytes was sent.
class FastbootSourceEndedError : public usb::FormatMessageWithArgumentsException {
 public:
  FastbootSourceEndedError(std::uint64_t bytes_read, std::uint64_t length);
};

// A "DATA" payload that does not begin with eight hexadecimal digits.
class DataSizeFormatError : public std::invalid_argument {
 public:
  explicit DataSizeFormatError(std::string_view payload);
};

}  // namespace orvek::fastboot
