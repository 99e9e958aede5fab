// The only file of the product that includes <libusb.h>.
#include "usb/libusbseam.h"

#include <libusb.h>

#include <climits>
#include <stdexcept>
#include <utility>

#include "usb/usberror.h"

namespace orvek::usb {

// ThrowLibusbError casts libusb's number straight to the enum, with no table between them. These
// checks stop the build if a value ever differs.
static_assert(static_cast<int>(LibusbErrorCode::Io) == LIBUSB_ERROR_IO);
static_assert(static_cast<int>(LibusbErrorCode::InvalidParam) == LIBUSB_ERROR_INVALID_PARAM);
static_assert(static_cast<int>(LibusbErrorCode::Access) == LIBUSB_ERROR_ACCESS);
static_assert(static_cast<int>(LibusbErrorCode::NoDevice) == LIBUSB_ERROR_NO_DEVICE);
static_assert(static_cast<int>(LibusbErrorCode::NotFound) == LIBUSB_ERROR_NOT_FOUND);
static_assert(static_cast<int>(LibusbErrorCode::Busy) == LIBUSB_ERROR_BUSY);
static_assert(static_cast<int>(LibusbErrorCode::Timeout) == LIBUSB_ERROR_TIMEOUT);
static_assert(static_cast<int>(LibusbErrorCode::Overflow) == LIBUSB_ERROR_OVERFLOW);
static_assert(static_cast<int>(LibusbErrorCode::Pipe) == LIBUSB_ERROR_PIPE);
static_assert(static_cast<int>(LibusbErrorCode::Interrupted) == LIBUSB_ERROR_INTERRUPTED);
static_assert(static_cast<int>(LibusbErrorCode::NoMem) == LIBUSB_ERROR_NO_MEM);
static_assert(static_cast<int>(LibusbErrorCode::NotSupported) == LIBUSB_ERROR_NOT_SUPPORTED);
static_assert(static_cast<int>(LibusbErrorCode::Other) == LIBUSB_ERROR_OTHER);

namespace {

// The deepest port path USB allows (libusb_get_port_numbers' documented limit).
constexpr int MAX_PORT_DEPTH = 7;
// A USB string descriptor holds at most 126 characters.
constexpr int STRING_DESCRIPTOR_CAPACITY = 256;

[[noreturn]] void ThrowLibusbError(int code) {
  const char* name = libusb_error_name(code);
  throw LibusbError(static_cast<LibusbErrorCode>(code), name ? name : "LIBUSB_ERROR_UNKNOWN");
}

// Passes zero and positive results through, since some libusb calls return a length, count or flag
// there. Only negative values are errors.
int Check(int result) {
  if (result < 0) {
    ThrowLibusbError(result);
  }
  return result;
}

// Owns one configuration descriptor (libusb_get_config_descriptor / libusb_free_config_descriptor).
class ConfigDescriptor {
 public:
  ConfigDescriptor(libusb_device* device, std::uint8_t index) {
    // If this throws, the destructor does not run, so only a descriptor that was obtained is
    // freed.
    Check(libusb_get_config_descriptor(device, index, &descriptor_));
  }
  ~ConfigDescriptor() { libusb_free_config_descriptor(descriptor_); }
  ConfigDescriptor(const ConfigDescriptor&) = delete;
  ConfigDescriptor& operator=(const ConfigDescriptor&) = delete;

  const libusb_config_descriptor& operator*() const { return *descriptor_; }

 private:
  libusb_config_descriptor* descriptor_ = nullptr;
};

// Copies the values, endpoints included, because the libusb arrays are gone once the
// ConfigDescriptor is destroyed.
InterfaceSetting CopySetting(const libusb_interface_descriptor& descriptor) {
  InterfaceSetting setting;
  setting.interface_number = descriptor.bInterfaceNumber;
  setting.alternate_setting = descriptor.bAlternateSetting;
  setting.clazz = descriptor.bInterfaceClass;
  setting.subclass = descriptor.bInterfaceSubClass;
  setting.protocol = descriptor.bInterfaceProtocol;
  for (int i = 0; i < descriptor.bNumEndpoints; ++i) {
    const libusb_endpoint_descriptor& endpoint = descriptor.endpoint[i];
    setting.endpoints.push_back({endpoint.bEndpointAddress, endpoint.wMaxPacketSize});
  }
  return setting;
}

// libusb takes the length as an int, and a larger size would not survive the cast. The
// std::length_error is raised before the transfer starts and is not a LibusbError, so a handler
// for that type alone does not catch it.
int TransferLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("a single bulk transfer cannot carry " + std::to_string(size) + " bytes");
  }
  return static_cast<int>(size);
}

}  // namespace

std::shared_ptr<Context> Context::Create() {
  libusb_context* context = nullptr;
  Check(libusb_init(&context));
  // The constructor is private, so std::make_shared cannot be used here. A failed libusb_init
  // throws before a Context exists, so libusb_exit runs only for a context that was initialised.
  return std::shared_ptr<Context>(new Context(context));
}

Context::~Context() { libusb_exit(context_); }

Device::Device(std::shared_ptr<Context> context, libusb_device* device)
    : context_(std::move(context)), device_(libusb_ref_device(device)) {}

Device::~Device() {
  // Null after a move. The reference is dropped in the body, before the context_ member is
  // destroyed, because that may be the last owner and run libusb_exit.
  if (device_ != nullptr) {
    libusb_unref_device(device_);
  }
}

Device::Device(Device&& other) noexcept
    : context_(std::move(other.context_)), device_(std::exchange(other.device_, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    if (device_ != nullptr) {
      // The old device is released while its own context is still held; replacing context_ first
      // could shut that context down too early.
      libusb_unref_device(device_);
    }
    device_ = std::exchange(other.device_, nullptr);
    context_ = std::move(other.context_);
  }
  return *this;
}

DeviceDescriptor Device::Descriptor() const {
  libusb_device_descriptor descriptor{};
  Check(libusb_get_device_descriptor(device_, &descriptor));
  return {descriptor.idVendor, descriptor.idProduct, descriptor.iSerialNumber, descriptor.bNumConfigurations};
}

// Reads the descriptors one configuration at a time. If one cannot be read the whole call throws,
// so the caller never gets a partial list.
std::vector<InterfaceSetting> Device::InterfaceSettings() const {
  std::vector<InterfaceSetting> found;
  const int configurations = Descriptor().configuration_count;
  for (int index = 0; index < configurations; ++index) {
    const ConfigDescriptor config(device_, static_cast<std::uint8_t>(index));
    for (int i = 0; i < (*config).bNumInterfaces; ++i) {
      const libusb_interface& interface = (*config).interface[i];
      for (int alt = 0; alt < interface.num_altsetting; ++alt) {
        found.push_back(CopySetting(interface.altsetting[alt]));
      }
    }
  }
  return found;
}

int Device::BusNumber() const { return libusb_get_bus_number(device_); }

std::vector<int> Device::PortNumbers() const {
  std::uint8_t ports[MAX_PORT_DEPTH];
  // The count is how many entries libusb filled in, and only those are copied. The bus number is
  // not among them; BusNumber gives it.
  const int count = Check(libusb_get_port_numbers(device_, ports, MAX_PORT_DEPTH));
  return std::vector<int>(ports, ports + count);
}

int Device::Speed() const { return libusb_get_device_speed(device_); }

// The handle holds no share of the Context, so the caller must keep a Device or another owner of
// it alive until the handle is closed.
DeviceHandle Device::Open() const {
  libusb_device_handle* handle = nullptr;
  Check(libusb_open(device_, &handle));
  return DeviceHandle(handle);
}

DeviceList::DeviceList(std::shared_ptr<Context> context) : context_(std::move(context)) {
  // Uses the member, as the parameter has been moved from. A negative count is an error code;
  // throwing here skips the destructor, so no list is freed.
  const ssize_t count = libusb_get_device_list(context_->raw(), &devices_);
  if (count < 0) {
    ThrowLibusbError(static_cast<int>(count));
  }
  count_ = static_cast<std::size_t>(count);
}

// The 1 makes libusb drop the list's reference on each device as well as free the array. A Device
// from at() has its own reference and is unaffected.
DeviceList::~DeviceList() { libusb_free_device_list(devices_, 1); }

Device DeviceList::at(std::size_t index) const {
  if (index >= count_) {
    throw std::out_of_range("device list index " + std::to_string(index));
  }
  return Device(context_, devices_[index]);
}

DeviceHandle::~DeviceHandle() {
  if (handle_ != nullptr) {
    libusb_close(handle_);
  }
}

DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      // Closes the handle held so far before taking the other one; the self-assignment test keeps
      // it from closing the handle it is meant to keep.
      libusb_close(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool DeviceHandle::KernelDriverActive(int interface_number) {
  // libusb answers 1 for an active driver and 0 for none. A platform that cannot tell gives a
  // negative code, which throws rather than reading as false.
  return Check(libusb_kernel_driver_active(handle_, interface_number)) == 1;
}

void DeviceHandle::DetachKernelDriver(int interface_number) {
  Check(libusb_detach_kernel_driver(handle_, interface_number));
}

std::string DeviceHandle::StringDescriptorAscii(std::uint8_t index) {
  unsigned char text[STRING_DESCRIPTOR_CAPACITY];
  const int length = Check(libusb_get_string_descriptor_ascii(handle_, index, text, STRING_DESCRIPTOR_CAPACITY));
  // The length comes from libusb's return value and leaves out the terminator.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

std::size_t DeviceHandle::BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, unsigned timeout_ms) {
  int transferred = 0;
  // libusb takes a mutable buffer for both directions but does not write to an OUT one.
  auto* bytes = const_cast<std::uint8_t*>(data.data());
  Check(libusb_bulk_transfer(handle_, endpoint, bytes, TransferLength(data.size()), &transferred, timeout_ms));
  // May be less than the size of the data, so the caller has to compare the two.
  return static_cast<std::size_t>(transferred);
}

void DeviceHandle::ResetDevice() { Check(libusb_reset_device(handle_)); }

std::size_t DeviceHandle::BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, unsigned timeout_ms) {
  int transferred = 0;
  Check(
      libusb_bulk_transfer(handle_, endpoint, buffer.data(), TransferLength(buffer.size()), &transferred, timeout_ms));
  // Only this many bytes at the front of the buffer are received data; a device may end a transfer
  // early with a short packet.
  return static_cast<std::size_t>(transferred);
}

void DeviceHandle::ClearHalt(std::uint8_t endpoint) { Check(libusb_clear_halt(handle_, endpoint)); }

ClaimedInterface::ClaimedInterface(DeviceHandle& handle, int interface_number)
    : handle_(handle.raw()), interface_number_(interface_number) {
  // When the claim fails the destructor does not run, so an interface that was never claimed is
  // not released.
  Check(libusb_claim_interface(handle_, interface_number_));
}

ClaimedInterface::~ClaimedInterface() {
  if (handle_ != nullptr) {
    libusb_release_interface(handle_, interface_number_);
  }
}

// The source is left with a null handle, which turns its destructor and Release into no-ops, so
// the interface is released once.
ClaimedInterface::ClaimedInterface(ClaimedInterface&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), interface_number_(other.interface_number_) {}

void ClaimedInterface::Release() {
  // The handle is cleared before the call that can throw. After a failure, neither the destructor
  // nor a second Release tries again.
  libusb_device_handle* handle = std::exchange(handle_, nullptr);
  if (handle != nullptr) {
    Check(libusb_release_interface(handle, interface_number_));
  }
}

}  // namespace orvek::usb
