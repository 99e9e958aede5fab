/*
 * Turns one JSON listing entry into a device record and builds the raw USB descriptors that
 * describe such a device. ParseListing fills the record, and the device, configuration and BOS
 * builders read it without changing it. The speed code decides the variant: from SuperSpeed on,
 * versions, packet sizes and extra descriptors differ. Descriptors made of several parts start
 * with a zero total length, which is filled in once all parts are there.
 */
#include "bridge/descriptors.h"

#include <usbredirproto.h>

namespace klab {
namespace {

// String indexes named in the device descriptor; the serial number's index comes from the listing
// instead.
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr int kSuperSpeed = 4;  // libusb's LIBUSB_SPEED_SUPER

// USB descriptors store words low byte first: 0x0300 becomes 00 03.
void Put16(std::vector<uint8_t>& out, unsigned value) {
  out.push_back(static_cast<uint8_t>(value & 0xff));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xff));
}

// Bytes 2 and 3 hold the length of the whole block, so this has to run after the last part is
// appended. The descriptor must already have its header.
void SetTotalLength(std::vector<uint8_t>& descriptor) {
  descriptor[2] = static_cast<uint8_t>(descriptor.size() & 0xff);
  descriptor[3] = static_cast<uint8_t>(descriptor.size() >> 8);
}

}  // namespace

// Throws a JSON exception when a key is missing or a value has the wrong type, so no half-filled
// record is returned.
DeviceInfo ParseListing(const nlohmann::json& entry) {
  DeviceInfo device;
  device.instance = entry.at("id").get<uint32_t>();
  device.name = entry.at("name").get<std::string>();
  device.bus = entry.at("bus").get<int>();
  device.ports = entry.at("ports").get<std::vector<int>>();
  device.speed = entry.at("speed").get<int>();
  device.vendor_id = entry.at("vendor_id").get<uint16_t>();
  device.product_id = entry.at("product_id").get<uint16_t>();
  device.serial_index = entry.at("serial_index").get<uint8_t>();
  // Only the first interface is read; an empty list throws.
  const auto& interface = entry.at("interfaces").at(0);
  device.interface_class = interface.at("class").get<uint8_t>();
  device.interface_subclass = interface.at("subclass").get<uint8_t>();
  device.interface_protocol = interface.at("protocol").get<uint8_t>();
  for (const auto& endpoint : interface.at("endpoints")) {
    device.endpoints.push_back({endpoint.at("address").get<uint8_t>(), endpoint.at("max_packet").get<uint16_t>()});
  }
  return device;
}

uint8_t RedirSpeed(int libusb_speed) {
  switch (libusb_speed) {
    case 1: return usb_redir_speed_low;
    case 2: return usb_redir_speed_full;
    case 3: return usb_redir_speed_high;
    // Codes above SuperSpeed, such as 5, are reported as super; 0 and negative codes as unknown.
    default: return libusb_speed >= kSuperSpeed ? usb_redir_speed_super : usb_redir_speed_unknown;
  }
}

std::vector<uint8_t> DeviceDescriptor(const DeviceInfo& device) {
  bool super = device.speed >= kSuperSpeed;
  // 18 is the descriptor's fixed length and 1 its type; the fields below have to add up to those
  // 18 bytes.
  std::vector<uint8_t> out = {18, 1};
  Put16(out, super ? 0x0300 : 0x0200);
  out.insert(out.end(), {0, 0, 0});  // class per interface
  out.push_back(super ? 9 : 64);     // ep0: 2^9 = 512 bytes from SuperSpeed on
  Put16(out, device.vendor_id);
  Put16(out, device.product_id);
  Put16(out, 0x0100);
  out.insert(out.end(), {kManufacturerIndex, kProductIndex, device.serial_index, 1});
  return out;
}

std::vector<uint8_t> ConfigurationDescriptor(const DeviceInfo& device) {
  bool super = device.speed >= kSuperSpeed;
  // Bus powered, 100 mA at high speed, 400 mA at SuperSpeed (units of 2 and 8 mA): a
  // hub refuses a configuration that wants more than its port gives.
  std::vector<uint8_t> out = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  // The endpoint count has to match the descriptors the loop appends. Two endpoints give 9 + 9 + 2
  // * 7 = 32 bytes in all, or 44 with the SuperSpeed companions.
  out.insert(out.end(), {9, 4, 0, 0, static_cast<uint8_t>(device.endpoints.size()), device.interface_class,
                         device.interface_subclass, device.interface_protocol, 0});
  for (const Endpoint& endpoint : device.endpoints) {
    out.insert(out.end(), {7, 5, endpoint.address, 2});  // bulk
    Put16(out, endpoint.max_packet);
    out.push_back(0);
    // A companion has to follow its own endpoint directly, which is why it is added inside the
    // loop.
    if (super) out.insert(out.end(), {6, 0x30, 0, 0, 0, 0});  // companion: no bursts, no streams
  }
  SetTotalLength(out);
  return out;
}

std::vector<uint8_t> BosDescriptor(const DeviceInfo& device) {
  std::vector<uint8_t> out = {5, 0x0f, 0, 0, 1};
  out.insert(out.end(), {7, 0x10, 2, 0x02, 0, 0, 0});  // USB 2.0 extension: LPM
  if (device.speed >= kSuperSpeed) {
    // Byte 4 counts the capabilities and has to rise with the one added here; the total grows from
    // 12 to 22 bytes.
    out[4] = 2;
    // SuperSpeed capability: speeds full/high/super, fully functional from full speed.
    out.insert(out.end(), {10, 0x10, 3, 0, 0x0e, 0, 1, 10, 0xff, 0x07});
  }
  SetTotalLength(out);
  return out;
}

// The answer for string index 0: a single language, 0x0409, US English.
std::vector<uint8_t> LanguageDescriptor() { return {4, 3, 0x09, 0x04}; }

std::vector<uint8_t> StringDescriptor(const std::string& text) {
  // The length byte holds at most 255: 126 characters give 2 + 2 * 126 = 254, while 127 would give
  // 256 and wrap to 0. Longer text is cut.
  size_t count = std::min<size_t>(text.size(), 126);
  std::vector<uint8_t> out = {static_cast<uint8_t>(2 + 2 * count), 3};
  // Each byte becomes one 16-bit unit. Going through unsigned char keeps a byte such as 0xe9 from
  // being sign-extended to 0xffe9.
  for (size_t i = 0; i < count; ++i) Put16(out, static_cast<unsigned char>(text[i]));
  return out;
}

}  // namespace klab
