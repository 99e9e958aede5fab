// The seam between the transport and libusb: the only place that includes <libusb.h>.
// Every libusb object is owned here by a move-only RAII type, descriptors are copied out into
// plain structs, and a negative libusb return value becomes a LibusbError (usb/usberror.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace orvek::usb {

struct Endpoint {
  std::uint8_t address = 0;
  std::uint16_t max_packet_size = 0;
};

// One alternate setting of one interface, as its descriptor gives it.
struct InterfaceSetting {
  int interface_number = 0;
  int alternate_setting = 0;
  int clazz = 0;
  int subclass = 0;
  int protocol = 0;
  std::vector<Endpoint> endpoints;
};

struct DeviceDescriptor {
  int vendor_id = 0;
  int product_id = 0;
  std::uint8_t serial_number_index = 0;  // 0: the device declares no serial number
  int configuration_count = 0;
};

// A libusb context (libusb_init / libusb_exit). Shared by the device list and every device
// taken from it, so it outlives them all.
class Context {
 public:
  // Throws LibusbError when libusb cannot be initialised.
  static std::shared_ptr<Context> Create();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  libusb_context* raw() const { return context_; }

 private:
  explicit Context(libusb_context* context) : context_(context) {}
  libusb_context* context_;
};

class DeviceHandle;

// One counted reference to a libusb device; keeps its context alive.
class Device {
 public:
  // Takes a reference of its own on `device`.
  Device(std::shared_ptr<Context> context, libusb_device* device);
  ~Device();
  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Each throws LibusbError when libusb fails.
  DeviceDescriptor Descriptor() const;
  // Every alternate setting of every interface of every configuration, in descriptor order.
  std::vector<InterfaceSetting> InterfaceSettings() const;
  int BusNumber() const;
  std::vector<int> PortNumbers() const;
  // libusb's speed code (0 when libusb cannot tell).
  int Speed() const;
  DeviceHandle Open() const;

 private:
  std::shared_ptr<Context> context_;
  libusb_device* device_;
};

// libusb's list of the devices on the bus (libusb_get_device_list / libusb_free_device_list).
class DeviceList {
 public:
  // Throws LibusbError when libusb cannot list the bus.
  explicit DeviceList(std::shared_ptr<Context> context);
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  std::size_t size() const { return count_; }
  // A new reference to the device at `index`, valid after the list is gone.
  Device at(std::size_t index) const;

 private:
  std::shared_ptr<Context> context_;
  libusb_device** devices_ = nullptr;
  std::size_t count_ = 0;
};

// An open device (libusb_open / libusb_close).
class DeviceHandle {
 public:
  ~DeviceHandle();
  DeviceHandle(DeviceHandle&& other) noexcept;
  DeviceHandle& operator=(DeviceHandle&& other) noexcept;
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Each throws LibusbError when libusb fails.
  bool KernelDriverActive(int interface_number);
  void DetachKernelDriver(int interface_number);
  std::string StringDescriptorAscii(std::uint8_t index);
  // One synchronous bulk transfer; returns the bytes moved. A time-out throws even when
  // part of the data moved.
  std::size_t BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, unsigned timeout_ms);
  std::size_t BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, unsigned timeout_ms);
  // Clears the halt of `endpoint` (libusb_clear_halt) after the device stalled it.
  void ClearHalt(std::uint8_t endpoint);
  // A USB port reset (libusb_reset_device): the device loses its protocol state. Throws
  // LibusbError; LIBUSB_ERROR_NOT_FOUND means the device re-enumerates (the handle is then
  // useless, and the device comes back as a new one).
  void ResetDevice();

  libusb_device_handle* raw() const { return handle_; }

 private:
  friend class Device;
  explicit DeviceHandle(libusb_device_handle* handle) : handle_(handle) {}
  libusb_device_handle* handle_;
};

// A claimed interface (libusb_claim_interface / libusb_release_interface). Must not outlive
// the DeviceHandle it was claimed on.
class ClaimedInterface {
 public:
  // Throws LibusbError when the claim fails.
  ClaimedInterface(DeviceHandle& handle, int interface_number);
  // Releases the interface if Release has not, ignoring errors.
  ~ClaimedInterface();
  ClaimedInterface(ClaimedInterface&& other) noexcept;
  ClaimedInterface& operator=(ClaimedInterface&&) = delete;
  ClaimedInterface(const ClaimedInterface&) = delete;
  ClaimedInterface& operator=(const ClaimedInterface&) = delete;

  // Releases the interface; it counts as released even when this throws LibusbError.
  void Release();

 private:
  libusb_device_handle* handle_;
  int interface_number_;
};

}  // namespace orvek::usb
