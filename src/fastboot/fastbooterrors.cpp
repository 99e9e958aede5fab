/*
 * Builds the texts of the protocol's exceptions. Text taken from the device passes through
 * PrintableBytes first, so control bytes in an answer cannot break up a message or a log line.
 * Sizes are turned into strings because the message templates take text arguments.
 */
#include "fastboot/fastbooterrors.h"

#include <cstdio>

namespace orvek::fastboot {

std::string PrintableBytes(std::string_view bytes) {
  std::string text;
  for (const char byte : bytes) {
    // Where char is signed, a byte such as 0xff would be negative and count as a control byte; as
    // unsigned it is 255 and passes through unchanged.
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x20 || value == 0x7f) {
      // Four characters and the closing NUL: byte 0x0a becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
      text += escaped;
    } else {
      text += byte;
    }
  }
  return text;
}

FastbootTransferError::FastbootTransferError(std::uint64_t size_asked, std::uint64_t size_announced)
    : FormatMessageWithArgumentsException("Device refused to download %s bytes of data (accepts %s bytes)",
                                          {std::to_string(size_asked), std::to_string(size_announced)}) {}

FastbootStateMismatch::FastbootStateMismatch(std::string_view expected_header, std::string_view received_header)
    : FormatMessageWithArgumentsException("Expected %s, got %s",
                                          {PrintableBytes(expected_header), PrintableBytes(received_header)}) {}

FastbootRemoteFailure::FastbootRemoteFailure(std::string_view payload)
    : FormatMessageWithArgumentsException("FAIL: %s", {PrintableBytes(payload)}) {}

FastbootSourceEndedError::FastbootSourceEndedError(std::uint64_t bytes_read, std::uint64_t length)
    : FormatMessageWithArgumentsException("Download source ended after %s of %s bytes",
                                          {std::to_string(bytes_read), std::to_string(length)}) {}

DataSizeFormatError::DataSizeFormatError(std::string_view payload)
    : std::invalid_argument("DATA size is not eight hexadecimal digits: \"" + PrintableBytes(payload) + "\"") {}

}  // namespace orvek::fastboot
