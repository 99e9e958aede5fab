// libusb-1.0 entry points served by the virtual bus. Semantics follow libusb's
// documentation; everything a device says comes from the daemon.
#include <libusb.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/wire.h"
#include "lib/client.h"

using vusb::wire::Op;

namespace {

// Values for bLength, the first byte of each USB descriptor, which holds the descriptor's own size
// in bytes.
constexpr uint8_t kDeviceDescriptorSize = 18;
constexpr uint8_t kConfigDescriptorSize = 9;
constexpr uint8_t kInterfaceDescriptorSize = 9;
constexpr uint8_t kEndpointDescriptorSize = 7;
// Bulk OUT transfers up to this size skip the socket; the product writes 1 MiB at a time.
constexpr size_t kSharedBulkSize = 16 << 20;

// Held while libusb_init(nullptr) and libusb_exit(nullptr) change the shared default context and
// its user count.
std::mutex g_default_mu;
libusb_context* g_default_context = nullptr;

// The result is still null when the caller passes null and no default context exists, so callers
// have to check it.
libusb_context* Resolve(libusb_context* context) { return context ? context : g_default_context; }

uint32_t U32(int value) { return static_cast<uint32_t>(value); }

// Builds a device from one record of the daemon's list. Identity, port path, speed and interfaces
// come from the record; the other descriptor values are set here. Reading with at() makes each key
// mandatory: a missing one throws instead of leaving a zero behind.
libusb_device* MakeDevice(libusb_context* context, const nlohmann::json& record) {
  auto* device = new libusb_device{};
  device->context = context;
  // This id, not the bus or address, tells the daemon which device a later request is for.
  device->instance = record.at("id").get<uint32_t>();
  device->bus = record.at("bus").get<uint8_t>();
  device->address = record.at("address").get<uint8_t>();
  device->ports = record.at("ports").get<std::vector<uint8_t>>();
  device->speed = record.at("speed").get<int>();
  libusb_device_descriptor& d = device->descriptor;
  d.bLength = kDeviceDescriptorSize;
  d.bDescriptorType = LIBUSB_DT_DEVICE;
  // Binary-coded decimal: 0x0320 reads as USB 3.20 and 0x0200 as 2.00.
  d.bcdUSB = device->speed >= LIBUSB_SPEED_SUPER ? 0x0320 : 0x0200;
  // From SuperSpeed on this field is an exponent, so 9 means 2^9 = 512 bytes; at lower speeds it
  // is the byte count itself.
  d.bMaxPacketSize0 = device->speed >= LIBUSB_SPEED_SUPER ? 9 : 64;
  d.idVendor = record.at("vendor_id").get<uint16_t>();
  d.idProduct = record.at("product_id").get<uint16_t>();
  d.bcdDevice = 0x0100;
  // String indexes, not text: a client passes them to libusb_get_string_descriptor_ascii, which
  // asks the daemon for the string. Index 0 means there is no string.
  d.iManufacturer = 1;
  d.iProduct = 2;
  d.iSerialNumber = record.at("serial_index").get<uint8_t>();
  d.bNumConfigurations = 1;
  // The order of the records matters, because BuildConfig numbers alternate settings by position
  // and libusb_get_max_packet_size searches the first one.
  for (const auto& alt : record.at("interfaces")) {
    vusb::client::AltSetting setting{alt.at("number").get<uint8_t>(),
                                     alt.at("class").get<uint8_t>(),
                                     alt.at("subclass").get<uint8_t>(),
                                     alt.at("protocol").get<uint8_t>(),
                                     {}};
    for (const auto& ep : alt.at("endpoints")) {
      setting.endpoints.push_back({ep.at("address").get<uint8_t>(), ep.at("max_packet").get<uint16_t>()});
    }
    device->settings.push_back(std::move(setting));
  }
  return device;
}

// The arrays behind one libusb_config_descriptor, kept until libusb_free_config_descriptor.
struct ConfigStorage {
  // The structs point into one another: config to interface, interface to alts, each alt to its
  // entry in endpoints. Once those pointers are set, the vectors must not grow.
  libusb_config_descriptor config{};
  libusb_interface interface {};
  std::vector<libusb_interface_descriptor> alts;
  std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
};
std::mutex g_config_mu;
// Owns each descriptor handed out, keyed by the address the client holds, so that the free call
// can find the arrays behind it.
std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> g_configs;

// Builds a fresh descriptor tree on each call and registers it in g_configs, so two calls for one
// device give two results that are freed separately.
libusb_config_descriptor* BuildConfig(const libusb_device* device) {
  auto storage = std::make_unique<ConfigStorage>();
  // One endpoint list per setting, at the same index, so endpoints[i] exists before the loop fills
  // it.
  storage->endpoints.resize(device->settings.size());
  for (size_t i = 0; i < device->settings.size(); ++i) {
    const auto& setting = device->settings[i];
    for (const auto& ep : setting.endpoints) {
      // Each endpoint is reported as bulk; the trailing values are the interval, the two
      // audio-only fields and an empty block of extra descriptors.
      storage->endpoints[i].push_back({kEndpointDescriptorSize, LIBUSB_DT_ENDPOINT, ep.address,
                                       LIBUSB_TRANSFER_TYPE_BULK, ep.max_packet, 0, 0, 0, nullptr, 0});
    }
    libusb_interface_descriptor alt{};
    alt.bLength = kInterfaceDescriptorSize;
    alt.bDescriptorType = LIBUSB_DT_INTERFACE;
    alt.bInterfaceNumber = setting.number;
    alt.bAlternateSetting = static_cast<uint8_t>(i);
    alt.bNumEndpoints = static_cast<uint8_t>(setting.endpoints.size());
    alt.bInterfaceClass = setting.clazz;
    alt.bInterfaceSubClass = setting.subclass;
    alt.bInterfaceProtocol = setting.protocol;
    // Taken only after the endpoint loop, since push_back may move the array and leave an earlier
    // pointer dangling.
    alt.endpoint = storage->endpoints[i].data();
    storage->alts.push_back(alt);
  }
  // For the same reason this waits until the last setting has been added.
  storage->interface.altsetting = storage->alts.data();
  storage->interface.num_altsetting = static_cast<int>(storage->alts.size());
  libusb_config_descriptor& config = storage->config;
  config.bLength = kConfigDescriptorSize;
  config.bDescriptorType = LIBUSB_DT_CONFIG;
  config.wTotalLength = static_cast<uint16_t>(kConfigDescriptorSize + kInterfaceDescriptorSize * storage->alts.size());
  config.bNumInterfaces = 1;
  config.bConfigurationValue = 1;
  // Bit 7 is reserved and must be set; with bits 6 and 5 clear the device is neither self-powered
  // nor able to wake the host.
  config.bmAttributes = 0x80;
  // Counted in units of 2 mA up to high speed, so 250 stands for 500 mA there.
  config.MaxPower = 250;
  config.interface = &storage->interface;
  // Read before the move below, which leaves storage null. Only ownership moves, not the
  // ConfigStorage itself, so its inner pointers stay valid.
  libusb_config_descriptor* result = &storage->config;
  std::lock_guard lock(g_config_mu);
  g_configs[result] = std::move(storage);
  return result;
}

// Sends a request that has one argument and no payload, and returns the channel's status
// unchanged. The null check here covers the entry points that merely forward to it.
int DeviceCall(libusb_device_handle* handle, Op op, int arg0) {
  if (!handle) return LIBUSB_ERROR_INVALID_PARAM;
  return handle->channel.Call(static_cast<uint32_t>(op), handle->device->instance, U32(arg0), 0, nullptr, 0, nullptr);
}

}  // namespace

extern "C" {

// With a null argument the first call creates the default context and later calls only add a user
// to it. With a non-null argument the caller gets a context of its own, which is not counted.
int LIBUSB_CALL libusb_init(libusb_context** context) {
  if (!context) {
    std::lock_guard lock(g_default_mu);
    if (g_default_context) {
      ++g_default_context->users;
      return LIBUSB_SUCCESS;
    }
  }
  auto* made = new libusb_context;
  // Checked before the context is stored anywhere, so a failure leaves both *context and the
  // default context untouched.
  if (!made->channel.ok()) {
    std::fprintf(stderr, "libusb (vusb): cannot reach the bus named by VUSB_SOCKET\n");
    delete made;
    return LIBUSB_ERROR_OTHER;
  }
  if (context) {
    *context = made;
  } else {
    std::lock_guard lock(g_default_mu);
    g_default_context = made;
  }
  return LIBUSB_SUCCESS;
}

// A context of the caller's own is deleted at once. The default one goes only when its user count
// drops to zero, and a null exit without a default context does nothing.
void LIBUSB_CALL libusb_exit(libusb_context* context) {
  if (context) {
    delete context;
    return;
  }
  std::lock_guard lock(g_default_mu);
  if (g_default_context && --g_default_context->users == 0) {
    delete g_default_context;
    g_default_context = nullptr;
  }
}

// Accepts the log level without reading its value, so setting it changes nothing; other options
// are reported as unsupported.
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option option, ...) {
  return option == LIBUSB_OPTION_LOG_LEVEL ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_SUPPORTED;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
  // Static, so the returned pointer stays valid and the caller has nothing to free.
  static const libusb_version version{1, 0, 26, 0, "", "vusb"};
  return &version;
}

// Asks the daemon anew on each call and makes new device objects, so the same device in two lists
// has two different pointers. An empty bus gives a count of 0 and a list that still has to be
// freed.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list) {
  libusb_context* resolved = Resolve(context);
  if (!resolved || !list) return LIBUSB_ERROR_INVALID_PARAM;
  std::string answer;
  int status = resolved->channel.Call(static_cast<uint32_t>(Op::List), 0, 0, 0, nullptr, 0, &answer);
  if (status < 0) return LIBUSB_ERROR_IO;
  // With exceptions turned off, malformed text yields a discarded value, which is not an array and
  // so ends as an I/O error below.
  nlohmann::json records = nlohmann::json::parse(answer, nullptr, false);
  if (!records.is_array()) return LIBUSB_ERROR_IO;
  // The extra slot holds the null that libusb_free_device_list stops at, as it is given no count.
  auto** devices = new libusb_device*[records.size() + 1];
  size_t count = 0;
  for (const auto& record : records) devices[count++] = MakeDevice(resolved, record);
  devices[count] = nullptr;
  *list = devices;
  return static_cast<ssize_t>(count);
}

// With unref_devices zero only the array goes, and the caller keeps one reference per device to
// give back.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  if (unref_devices) {
    for (libusb_device** device = list; *device; ++device) libusb_unref_device(*device);
  }
  delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device) {
  if (device) ++device->refs;
  return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device) {
  // Dropping the last reference deletes the device. An open handle holds one of its own, so a
  // device can outlive the list it came from.
  if (device && --device->refs == 0) delete device;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* desc) {
  if (!device || !desc) return LIBUSB_ERROR_INVALID_PARAM;
  *desc = device->descriptor;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t index,
                                             struct libusb_config_descriptor** config) {
  if (!device || !config) return LIBUSB_ERROR_INVALID_PARAM;
  // A device has a single configuration, matching bNumConfigurations = 1, so index 0 is the only
  // valid one.
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  *config = BuildConfig(device);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* device, struct libusb_config_descriptor** config) {
  return libusb_get_config_descriptor(device, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  if (!config) return;
  std::lock_guard lock(g_config_mu);
  // Destroys the descriptor with all its arrays, so pointers to its interfaces or endpoints end
  // here too. An address that is not in the map is ignored.
  g_configs.erase(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device) { return device->bus; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device) { return device->address; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device* device) { return device->speed; }

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* device) {
  // The last entry of the path is the port the device itself sits on: path 2, 4 gives 4. An empty
  // path gives 0.
  return device->ports.empty() ? 0 : device->ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int length) {
  if (!device || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // The path is never cut short: three ports with room for two give an overflow error and write
  // nothing.
  if (device->ports.size() > static_cast<size_t>(length)) return LIBUSB_ERROR_OVERFLOW;
  std::memcpy(port_numbers, device->ports.data(), device->ports.size());
  return static_cast<int>(device->ports.size());
}

// Searches the first setting only, so an endpoint that appears just in a later alternate setting
// is not found.
int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* device, unsigned char endpoint) {
  if (!device) return LIBUSB_ERROR_INVALID_PARAM;
  for (const auto& setting : device->settings) {
    if (setting.number != device->settings.front().number) continue;
    for (const auto& ep : setting.endpoints) {
      if (ep.address == endpoint) return ep.max_packet;
    }
    break;  // libusb looks at the first alternate setting of each interface
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) { return handle->device; }

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
  if (!device || !handle) return LIBUSB_ERROR_INVALID_PARAM;
  // Each handle has its own channel, apart from the context's, so closing one handle does not end
  // another's claims.
  auto* made = new libusb_device_handle{device, {}};
  if (!made->channel.ok()) {
    delete made;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  // The daemon must accept the open before the handle is handed out; its error code reaches the
  // caller unchanged.
  int status = DeviceCall(made, Op::Open, static_cast<int>(vusb::client::kOpenMode));
  if (status < 0) {
    delete made;
    return status;
  }
  made->channel.ShareMemory(kSharedBulkSize);  // without it, data goes through the socket
  // Taken only once nothing can fail, so the error paths above have no reference to undo. It lets
  // the caller free the device list while the handle is open.
  libusb_ref_device(device);
  *handle = made;
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (!handle) return;
  // Saved first, because the handle is gone by the time the reference is dropped.
  libusb_device* device = handle->device;
  delete handle;  // closing the channel releases whatever it claimed
  libusb_unref_device(device);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                   int length) {
  if (!handle || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // In USB, string 0 is the table of language codes, not text.
  if (index == 0) return LIBUSB_ERROR_INVALID_PARAM;
  std::string text;
  int status =
      handle->channel.Call(static_cast<uint32_t>(Op::String), handle->device->instance, index, 0, nullptr, 0, &text);
  if (status < 0) return status;
  // Leaves a byte for the terminator: a 10-character string with length 5 gives 4 characters and
  // returns 4, while length 1 gives an empty string and 0.
  int size = std::min<int>(static_cast<int>(text.size()), length - 1);
  for (int i = 0; i < size; ++i) {
    auto c = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
    // Replaces byte by byte, so a two-byte UTF-8 character becomes two question marks.
    data[i] = c < 0x80 ? c : '?';
  }
  data[size] = 0;
  return size;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface) {
  return DeviceCall(handle, Op::KernelActive, interface);
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interface) {
  return DeviceCall(handle, Op::Detach, interface);
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interface) {
  return DeviceCall(handle, Op::Attach, interface);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface) {
  return DeviceCall(handle, Op::Claim, interface);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface) {
  return DeviceCall(handle, Op::Release, interface);
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
  return DeviceCall(handle, Op::ClearHalt, endpoint);
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* handle) { return DeviceCall(handle, Op::Reset, 0); }

// Answers without asking the daemon; 1 is the bConfigurationValue that BuildConfig reports.
int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config) {
  if (!handle || !config) return LIBUSB_ERROR_INVALID_PARAM;
  *config = 1;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout) {
  int moved_dummy = 0;
  // Gives the count somewhere to go, so the code below can write it without a null check.
  if (!transferred) transferred = &moved_dummy;
  *transferred = 0;
  // A null buffer is accepted only for a zero-length transfer.
  if (!handle || length < 0 || (length > 0 && !data)) return LIBUSB_ERROR_INVALID_PARAM;
  uint64_t moved = 0;
  int status;
  // Bit 7 of the endpoint address is the direction: 0x81 reads from the device, 0x01 writes to it.
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    status = handle->channel.CallInto(static_cast<uint32_t>(Op::BulkIn), handle->device->instance, endpoint, timeout,
                                      static_cast<uint64_t>(length), data, static_cast<uint64_t>(length), &moved);
  } else {
    status = handle->channel.BulkOut(handle->device->instance, endpoint, timeout, data, static_cast<uint64_t>(length),
                                     &moved);
  }
  // A timeout or a vanished device can come after part of the data has moved, so the count is kept
  // for them. Other errors leave it at 0.
  if (status == LIBUSB_SUCCESS || status == LIBUSB_ERROR_TIMEOUT || status == LIBUSB_ERROR_NO_DEVICE) {
    *transferred = static_cast<int>(std::min<uint64_t>(moved, static_cast<uint64_t>(length)));
  }
  // Partial counts therefore survive for OUT only: after a timeout with 512 bytes moved, OUT
  // reports 512 and IN reports 0.
  if (endpoint & LIBUSB_ENDPOINT_IN && status != LIBUSB_SUCCESS) *transferred = 0;
  return status;
}

}  // extern "C"
