// Finding devices on the bus: the matchers and the class operations of UsbHandle that list,
// choose and open.
#include <utility>

#include "usb/usberror.h"
#include "usb/usbhandle.h"

namespace orvek::usb {

std::tuple<int, int, int> GetInterface(const InterfaceSetting& setting) {
  return {setting.clazz, setting.subclass, setting.protocol};
}

SettingMatcher InterfaceMatcher(int clazz, int subclass, int protocol) {
  // Gives the first setting with the wanted triple, not just a yes or no, because
  // DeviceEnumeration::Next builds the UsbHandle from it.
  return [clazz, subclass, protocol](const Device& device) -> std::optional<InterfaceSetting> {
    for (InterfaceSetting& setting : device.InterfaceSettings()) {
      if (GetInterface(setting) == std::tuple{clazz, subclass, protocol}) {
        return std::move(setting);
      }
    }
    return std::nullopt;
  };
}

// The lambda owns its copy of the path, so the matcher can outlive the caller's argument.
DeviceMatcher UsbHandle::PortPathMatcher(base::PortPath port_path) {
  return [port_path = std::move(port_path)](UsbHandle& handle) { return handle.port_path() == port_path; };
}

// The text is parsed once, when the matcher is made, and not again for each device.
DeviceMatcher UsbHandle::PortPathMatcher(std::string_view port_path_text) {
  return PortPathMatcher(base::parse_port_path(port_path_text));
}

DeviceMatcher UsbHandle::SerialMatcher(std::string serial) {
  return [serial = std::move(serial)](UsbHandle& handle) { return handle.serial_number() == serial; };
}

// The device list is made once, here, and Next walks it. It is built from context_, so context_
// has to be declared before devices_: members are initialised in declaration order.
DeviceEnumeration::DeviceEnumeration(SettingMatcher setting_matcher, DeviceMatcher device_matcher, std::string usb_info,
                                     std::optional<int> timeout_ms)
    : setting_matcher_(std::move(setting_matcher)),
      device_matcher_(std::move(device_matcher)),
      usb_info_(std::move(usb_info)),
      timeout_ms_(timeout_ms),
      context_(Context::Create()),
      devices_(std::make_unique<DeviceList>(context_)) {}

std::optional<UsbHandle> DeviceEnumeration::Next() {
  while (next_index_ < devices_->size()) {
    // The index moves on before any check, so a skipped device is not looked at twice and the next
    // call resumes after the last one returned.
    Device device = devices_->at(next_index_++);
    std::optional<InterfaceSetting> setting;
    try {
      setting = setting_matcher_(device);
    } catch (const LibusbError&) {
      continue;  // descriptors libusb cannot read: not a device we can talk to
    }
    if (!setting) {
      continue;
    }
    UsbHandle handle(std::move(device), std::move(*setting), usb_info_, timeout_ms_);
    // An empty device_matcher_ accepts every device that passed the setting matcher. This call is
    // outside the try block, so its exceptions leave Next.
    if (!device_matcher_ || device_matcher_(handle)) {
      return handle;
    }
  }
  return std::nullopt;
}

// Collects what is left of the search: devices that earlier Next calls returned or skipped are not
// included.
std::vector<UsbHandle> DeviceEnumeration::All() {
  std::vector<UsbHandle> handles;
  while (std::optional<UsbHandle> handle = Next()) {
    handles.push_back(std::move(*handle));
  }
  return handles;
}

DeviceEnumeration UsbHandle::FindDevices(SettingMatcher setting_matcher, DeviceMatcher device_matcher,
                                         std::string usb_info, std::optional<int> timeout_ms) {
  return DeviceEnumeration(std::move(setting_matcher), std::move(device_matcher), std::move(usb_info), timeout_ms);
}

UsbHandle UsbHandle::FindFirst(SettingMatcher setting_matcher, DeviceMatcher device_matcher, std::string usb_info,
                               std::optional<int> timeout_ms) {
  // Copied because usb_info is moved into the search below, while the error for an empty result
  // still needs the text.
  std::string description = usb_info;
  std::optional<UsbHandle> handle =
      FindDevices(std::move(setting_matcher), std::move(device_matcher), std::move(usb_info), timeout_ms).Next();
  if (!handle) {
    throw DeviceNotFoundError({std::move(description)});
  }
  return std::move(*handle);
}

namespace {

struct Choice {
  DeviceMatcher matcher;
  std::string description;
};

Choice ChooseByPortPath(const PortPathArg& port_path) {
  if (const auto* text = std::get_if<std::string>(&port_path)) {
    return {UsbHandle::PortPathMatcher(std::string_view(*text)), *text};
  }
  const auto& numbers = std::get<base::PortPath>(port_path);
  return {UsbHandle::PortPathMatcher(numbers), base::port_path_list_text(numbers)};
}

// An empty text and an empty list of port numbers both count as no port path given.
bool IsEmpty(const PortPathArg& port_path) {
  return std::visit([](const auto& value) { return value.empty(); }, port_path);
}

}  // namespace

UsbHandle UsbHandle::Find(SettingMatcher setting_matcher, const PortPathArg& port_path, const std::string& serial,
                          std::optional<int> timeout_ms) {
  // A port path wins over a serial number: when both are given, the serial is not compared. With
  // neither, the null matcher takes the first device that has the wanted interface.
  Choice choice;
  if (!IsEmpty(port_path)) {
    choice = ChooseByPortPath(port_path);
  } else if (!serial.empty()) {
    choice = {SerialMatcher(serial), serial};
  } else {
    choice = {nullptr, "first"};
  }
  return FindFirst(std::move(setting_matcher), std::move(choice.matcher), std::move(choice.description), timeout_ms);
}

UsbHandle UsbHandle::FindAndOpen(SettingMatcher setting_matcher, const PortPathArg& port_path,
                                 const std::string& serial, std::optional<int> timeout_ms) {
  // Find only chooses the device; it is opened here, before FlushBuffers, so the caller gets a
  // handle that is ready for transfers.
  UsbHandle handle = Find(std::move(setting_matcher), port_path, serial, timeout_ms);
  handle.Open();
  handle.FlushBuffers();
  return handle;
}

}  // namespace orvek::usb
