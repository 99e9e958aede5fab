#include "usb/usbhandle.h"

#include <stdexcept>

#include "usb/platform.h"
#include "usb/usberror.h"
#include "usb/usblog.h"

namespace orvek::usb {

namespace {

constexpr std::uint8_t ENDPOINT_DIRECTION_IN = 0x80;

unsigned LibusbTimeout(int timeout_ms) {
  // Without this check the cast would turn -1 into the largest unsigned value. Zero passes and
  // means no limit.
  if (timeout_ms < 0) {
    throw std::invalid_argument("a time limit cannot be negative: " + std::to_string(timeout_ms));
  }
  return static_cast<unsigned>(timeout_ms);
}

std::string TransferFailureText(const char* format, const std::string& usb_info, int limit) {
  return FormatWithArguments(format, {usb_info, std::to_string(limit)});
}

void DetachKernelDriverIfBound(DeviceHandle& handle, int interface_number) {
  try {
    if (handle.KernelDriverActive(interface_number)) {
      handle.DetachKernelDriver(interface_number);
    }
  } catch (const LibusbError& error) {
    // NotFound means there is no driver to detach, so the claim can go ahead. Any other code would
    // leave the interface's state unknown and is passed on.
    if (error.code() != LibusbErrorCode::NotFound) {
      throw;
    }
    ANDROID_USB_LOG.Warning("Kernel driver not found for interface: " + std::to_string(interface_number) + ".");
  }
}

// A device stalls an endpoint to refuse a transfer, and the endpoint stays halted until the
// host clears it: not closing, not claiming again, only a clear-halt or a reset of the device.
// The halt is cleared at once, so that the next exchange (a retry) can reach the device; the
// transfer still fails with the stall.
void ClearHaltAfterStall(DeviceHandle& handle, std::uint8_t endpoint, const LibusbError& error) {
  if (error.code() != LibusbErrorCode::Pipe) {
    return;
  }
  try {
    handle.ClearHalt(endpoint);
  } catch (const LibusbError& clear_error) {
    ANDROID_USB_LOG.Info("Could not clear the halt of endpoint " + std::to_string(endpoint) + ": " +
                         clear_error.what());
  }
}

}  // namespace

// An absent timeout and 0 both become DEFAULT_TIMEOUT_MS. The connection is built from the member
// usb_info_, because the parameter has been moved from by then.
UsbHandle::UsbHandle(Device device, InterfaceSetting setting, std::string usb_info, std::optional<int> timeout_ms)
    : device_(std::move(device)),
      setting_(std::move(setting)),
      usb_info_(std::move(usb_info)),
      timeout_ms_(timeout_ms.value_or(0) != 0 ? *timeout_ms : DEFAULT_TIMEOUT_MS),
      connection_(std::make_shared<OpenConnection>(usb_info_)) {}

UsbHandle::~UsbHandle() {
  // A moved-from handle has a null connection_ and nothing to close.
  if (connection_) {
    connection_->Close();
  }
}

void UsbHandle::SelectEndpoints() {
  std::optional<Endpoint> read_endpoint;
  std::optional<Endpoint> write_endpoint;
  // Several of one direction: the last one wins.
  for (const Endpoint& endpoint : setting_.endpoints) {
    // The top bit of the address is the direction: 0x81 is a read endpoint, 0x02 a write endpoint.
    if ((endpoint.address & ENDPOINT_DIRECTION_IN) != 0) {
      read_endpoint = endpoint;
    } else {
      write_endpoint = endpoint;
    }
  }
  // The members are assigned only after both directions are found, so a throw leaves them
  // unchanged.
  if (!read_endpoint || !write_endpoint) {
    throw MissingEndpointError();
  }
  read_endpoint_ = read_endpoint->address;
  max_read_packet_len_ = read_endpoint->max_packet_size;
  write_endpoint_ = write_endpoint->address;
}

void UsbHandle::Open() {
  const base::PortPath path = port_path();
  // This comes first because an earlier handle may still hold the interface; it stays closed even
  // if a later step throws.
  CloseRegisteredConnection(path);
  SelectEndpoints();
  DeviceHandle device_handle = device_.Open();
  if (DETACH_KERNEL_DRIVER) {
    DetachKernelDriverIfBound(device_handle, setting_.interface_number);
  }
  // Declared after device_handle, so if a later step throws the claim is destroyed before the
  // device it belongs to.
  ClaimedInterface claimed(device_handle, setting_.interface_number);
  connection_->Adopt(std::move(device_handle), std::move(claimed));
  // Registered last, so a failed open does not enter the registry.
  RegisterConnection(path, connection_);
}

void UsbHandle::FlushBuffers() {
  // Only an exception ends this loop; a read that returns no bytes is followed by another.
  while (true) {
    try {
      BulkRead(max_read_packet_len_, FLUSH_READ_TIMEOUT_MS);
    } catch (const ReadFailedError& error) {
      // A closed handle's error has no libusb cause, so the optional is tested before its code is
      // read, and that error is rethrown.
      if (error.usb_error() && error.usb_error()->code() == LibusbErrorCode::Timeout) {
        return;
      }
      throw;
    }
  }
}

std::size_t UsbHandle::BulkWrite(std::span<const std::uint8_t> data, std::optional<int> timeout_ms) {
  if (!is_open()) {
    throw WriteFailedError(CLOSED_HANDLE_TEXT, std::nullopt);
  }
  const int limit = Timeout(timeout_ms);
  try {
    return connection_->device_handle().BulkOut(write_endpoint_, data, LibusbTimeout(limit));
  } catch (const LibusbError& error) {
    ClearHaltAfterStall(connection_->device_handle(), write_endpoint_, error);
    throw WriteFailedError(TransferFailureText("Could not send data to %s (timeout %sms)", usb_info(), limit), error);
  }
}

void UsbHandle::ResetDevice() {
  if (!is_open()) {
    throw WriteFailedError(CLOSED_HANDLE_TEXT, std::nullopt);
  }
  try {
    connection_->device_handle().ResetDevice();
  } catch (const LibusbError& error) {
    // Gone or coming back as a new device: its state is lost all the same.
    if (error.code() != LibusbErrorCode::NotFound && error.code() != LibusbErrorCode::NoDevice) throw;
  }
}

std::vector<std::uint8_t> UsbHandle::BulkRead(std::size_t length, std::optional<int> timeout_ms) {
  if (!is_open()) {
    throw ReadFailedError(CLOSED_HANDLE_TEXT, std::nullopt);
  }
  const int limit = Timeout(timeout_ms);
  std::vector<std::uint8_t> buffer(length);
  try {
    buffer.resize(connection_->device_handle().BulkIn(read_endpoint_, buffer, LibusbTimeout(limit)));
  } catch (const LibusbError& error) {
    ClearHaltAfterStall(connection_->device_handle(), read_endpoint_, error);
    throw ReadFailedError(TransferFailureText("Could not receive data from %s (timeout %sms)", usb_info(), limit),
                          error);
  }
  return buffer;
}

// An explicit 0 is kept here, unlike in the constructor.
int UsbHandle::Timeout(std::optional<int> timeout_ms) const { return timeout_ms.value_or(timeout_ms_); }

void UsbHandle::Close() { connection_->Close(); }

std::string UsbHandle::serial_number() const {
  const std::uint8_t index = device_.Descriptor().serial_number_index;
  // Index 0 is how a USB descriptor says it has no such string.
  if (index == 0) {
    return "";
  }
  if (is_open()) {
    return connection_->device_handle().StringDescriptorAscii(index);
  }
  // The temporary handle is not given to connection_, so is_open() stays false.
  DeviceHandle briefly_open = device_.Open();
  return briefly_open.StringDescriptorAscii(index);
}

base::PortPath UsbHandle::port_path() const {
  // The bus number leads: bus 1 with ports 4 and 2 gives 1-4-2.
  base::PortPath path{device_.BusNumber()};
  for (const int port : device_.PortNumbers()) {
    path.push_back(port);
  }
  return path;
}

int UsbHandle::vendor_id() const { return device_.Descriptor().vendor_id; }

int UsbHandle::product_id() const { return device_.Descriptor().product_id; }

// The transfer error paths call this, so a serial that fails to read must not replace the error
// being reported.
std::string UsbHandle::usb_info() const {
  std::string serial;
  try {
    serial = serial_number();
  } catch (const LibusbError&) {
    // An unreadable serial leaves the description as it was given.
  }
  if (!serial.empty() && serial != usb_info_) {
    return usb_info_ + " " + serial;
  }
  return usb_info_;
}

}  // namespace orvek::usb
