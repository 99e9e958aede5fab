// The bulk pipe that the fastboot wire protocol speaks through. Abstract so that the protocol
// and the commands can be tested against a scripted fake; UsbHandleTransport is the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvek::fastboot {

class Transport {
 public:
  virtual ~Transport() = default;

  // One bulk write of all of `data`; returns the bytes moved. `timeout_ms` absent: the pipe's
  // default limit; 0: no limit. Throws the pipe's error (usb::WriteFailedError on USB).
  virtual std::size_t BulkWrite(std::span<const std::uint8_t> data, std::optional<int> timeout_ms) = 0;

  // One bulk read of at most `length` bytes; returns what arrived. Limits as for BulkWrite.
  // Throws the pipe's error (usb::ReadFailedError on USB).
  virtual std::vector<std::uint8_t> BulkRead(std::size_t length, std::optional<int> timeout_ms) = 0;

  // Closes the pipe; later reads and writes fail, a second Close does nothing.
  virtual void Close() = 0;

  // Resets the device behind the pipe (a USB port reset), so that it forgets every exchange.
  // The pipe is of no use afterwards: the caller closes it and connects again. Throws the
  // pipe's error when the device cannot be reset.
  virtual void ResetDevice() { throw std::logic_error("this pipe cannot reset its device"); }
};

}  // namespace orvek::fastboot
