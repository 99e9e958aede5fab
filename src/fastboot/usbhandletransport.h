// The fastboot transport over an open USB handle.
#pragma once

#include "fastboot/transport.h"
#include "usb/usbhandle.h"

namespace orvek::fastboot {

class UsbHandleTransport final : public Transport {
 public:
  // Takes ownership of an open handle; closing the transport closes it.
  explicit UsbHandleTransport(usb::UsbHandle handle) : handle_(std::move(handle)) {}

  std::size_t BulkWrite(std::span<const std::uint8_t> data, std::optional<int> timeout_ms) override {
    return handle_.BulkWrite(data, timeout_ms);
  }
  std::vector<std::uint8_t> BulkRead(std::size_t length, std::optional<int> timeout_ms) override {
    return handle_.BulkRead(length, timeout_ms);
  }
  void Close() override { handle_.Close(); }
  void ResetDevice() override { handle_.ResetDevice(); }

  usb::UsbHandle& handle() { return handle_; }

 private:
  usb::UsbHandle handle_;
};

}  // namespace orvek::fastboot
