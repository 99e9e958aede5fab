// The standard USB descriptors of an emulated device, built from its entry in the bus
// listing, so that a real host stack enumerates it the way the lab's libusb lists it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace klab {

struct Endpoint {
  uint8_t address;
  uint16_t max_packet;
};

// What a listing entry says about one plugged device.
struct DeviceInfo {
  uint32_t instance = 0;
  std::string name;
  int bus = 0;
  std::vector<int> ports;
  int speed = 0;  // libusb speed code
  uint16_t vendor_id = 0, product_id = 0;
  uint8_t serial_index = 0;
  uint8_t interface_class = 0, interface_subclass = 0, interface_protocol = 0;
  std::vector<Endpoint> endpoints;
};

// Reads one listing entry; throws nlohmann::json::exception when a field is missing.
DeviceInfo ParseListing(const nlohmann::json& entry);

// The speed code of usbredir's device_connect for a libusb speed code.
uint8_t RedirSpeed(int libusb_speed);

// Descriptors by type, as a device answers GET_DESCRIPTOR. Each returns the full
// descriptor; the caller cuts it to the length the host asked for.
std::vector<uint8_t> DeviceDescriptor(const DeviceInfo& device);
std::vector<uint8_t> ConfigurationDescriptor(const DeviceInfo& device);
// The BOS descriptor, which hosts read from USB 2.1 and SuperSpeed devices.
std::vector<uint8_t> BosDescriptor(const DeviceInfo& device);
// String descriptor 0 (the language list) or a UTF-16LE string of ASCII `text`.
std::vector<uint8_t> LanguageDescriptor();
std::vector<uint8_t> StringDescriptor(const std::string& text);

}  // namespace klab
