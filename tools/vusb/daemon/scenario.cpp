#include "daemon/scenario.h"

#include <fstream>
#include <set>
#include <stdexcept>

namespace vusb {
namespace {

using nlohmann::json;

const std::set<std::string> kFaultTypes = {
    "fail", "no_answer", "unknown_header", "lower_case_header", "empty_packet", "info_flood",
    "non_utf8", "data_size", "leave_during_download", "unplug", "replug", "serial_unreadable",
    "slow_enumeration", "rate"};

void CheckKeys(const json& object, const std::set<std::string>& allowed, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " must be an object");
  for (const auto& item : object.items()) {
    if (!allowed.count(item.key())) throw std::runtime_error("unknown key \"" + item.key() + "\" in " + where);
  }
}

std::string Text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned() || value.is_number_integer()) return std::to_string(value.get<int64_t>());
  throw std::runtime_error("expected a text or a number, got " + value.dump());
}

uint16_t UsbId(const json& value) {
  uint64_t id = ParseSize(Text(value));
  if (id > 0xffff) throw std::runtime_error("USB id out of range: " + value.dump());
  return static_cast<uint16_t>(id);
}

double Rate(const json& value) {
  if (value.is_number()) return value.get<double>();
  std::string text = Text(value);
  if (text == "unlimited") return 0;
  if (text == "usb2") return 40e6;
  if (text == "usb3") return 400e6;
  return static_cast<double>(ParseSize(text));
}

Mode ParseMode(const json& value) {
  std::string text = Text(value);
  if (text == "fastboot") return Mode::Fastboot;
  if (text == "adb") return Mode::Adb;
  throw std::runtime_error("unknown device mode \"" + text + "\"");
}

OemAnswer ParseOem(const json& spec) {
  CheckKeys(spec, {"info", "okay", "fail"}, "an oem answer");
  OemAnswer answer;
  if (spec.contains("info")) answer.info = spec["info"].get<std::vector<std::string>>();
  if (spec.contains("fail")) {
    answer.fail = true;
    answer.message = spec["fail"].get<std::string>();
  } else if (spec.contains("okay")) {
    answer.message = spec["okay"].get<std::string>();
  }
  return answer;
}

void ParseFastbootKeys(const json& spec, DeviceConfig& device) {
  if (spec.contains("max_download_size")) device.max_download_size = ParseSize(Text(spec["max_download_size"]));
  if (spec.contains("vars")) {
    for (const auto& item : spec["vars"].items()) device.vars[item.key()] = Text(item.value());
  }
  if (spec.contains("oem")) {
    for (const auto& item : spec["oem"].items()) device.oem[item.key()] = ParseOem(item.value());
  }
  if (spec.contains("partitions")) {
    for (const auto& item : spec["partitions"].items()) {
      device.partitions.push_back({item.key(), ParseSize(Text(item.value()))});
    }
  }
  if (spec.contains("after_reboot")) device.after_reboot = ParseReturn(spec["after_reboot"]);
  if (spec.contains("after_continue")) device.after_continue = ParseReturn(spec["after_continue"]);
  if (spec.contains("tcp_port")) device.tcp_port = spec["tcp_port"].get<int>();
}

}  // namespace

Return ParseReturn(const json& spec) {
  Return back;
  if (spec.is_null() || (spec.is_boolean() && !spec.get<bool>())) return back;
  back.comes_back = true;
  if (spec.is_boolean()) return back;
  CheckKeys(spec, {"delay_ms", "port", "speed", "mode"}, "a return");
  if (spec.contains("delay_ms")) back.delay_ms = spec["delay_ms"].get<int>();
  if (spec.contains("port")) back.port = ParsePortPath(Text(spec["port"]));
  if (spec.contains("speed")) back.speed = ParseSpeed(Text(spec["speed"]));
  if (spec.contains("mode")) back.mode = ParseMode(spec["mode"]);
  return back;
}

Fault ParseFault(const json& spec) {
  CheckKeys(spec, {"type", "command", "nth", "every", "after_seconds", "after_bytes", "message",
                   "count", "size", "rate", "seconds", "return", "comment"},
            "a fault");
  Fault fault;
  fault.type = spec.at("type").get<std::string>();
  if (!kFaultTypes.count(fault.type)) throw std::runtime_error("unknown fault type \"" + fault.type + "\"");
  if (spec.contains("command")) fault.pattern = spec["command"].get<std::string>();
  if (spec.contains("nth")) fault.nth = spec["nth"].get<int>();
  if (spec.value("every", false)) fault.nth = 0;
  if (spec.contains("after_seconds")) fault.after_seconds = spec["after_seconds"].get<double>();
  if (spec.contains("after_bytes")) fault.after_bytes = ParseSize(Text(spec["after_bytes"]));
  if (spec.contains("message")) fault.message = spec["message"].get<std::string>();
  if (spec.contains("count")) fault.count = spec["count"].get<int>();
  if (spec.contains("size")) fault.size = spec["size"].get<int64_t>();
  if (spec.contains("rate")) fault.rate = Rate(spec["rate"]);
  if (spec.contains("seconds")) fault.seconds = spec["seconds"].get<double>();
  if (spec.contains("return")) fault.back = ParseReturn(spec["return"]);
  if (fault.type == "leave_during_download" && !fault.after_bytes) {
    throw std::runtime_error("leave_during_download needs after_bytes");
  }
  return fault;
}

DeviceConfig ParseDevice(const json& spec) {
  CheckKeys(spec, {"name", "mode", "port", "speed", "vendor_id", "product_id", "adb_product_id",
                   "serial", "serial_readable", "open_denied", "kernel_driver", "enumeration_delay",
                   "rate", "max_download_size", "vars", "oem", "partitions", "after_reboot",
                   "after_continue", "adb_auth", "after_adb_reboot", "tcp_port", "faults", "comment"},
            "a device");
  DeviceConfig device;
  device.name = spec.at("name").get<std::string>();
  if (device.name.empty() || device.name.find('/') != std::string::npos || device.name[0] == '.') {
    throw std::runtime_error("bad device name \"" + device.name + "\"");
  }
  if (spec.contains("mode")) device.mode = ParseMode(spec["mode"]);
  if (spec.contains("port")) device.port = ParsePortPath(Text(spec["port"]));
  if (spec.contains("speed")) device.speed = ParseSpeed(Text(spec["speed"]));
  if (spec.contains("vendor_id")) device.vendor_id = UsbId(spec["vendor_id"]);
  if (spec.contains("product_id")) device.product_id = UsbId(spec["product_id"]);
  if (spec.contains("adb_product_id")) device.adb_product_id = UsbId(spec["adb_product_id"]);
  if (spec.contains("serial") && !spec["serial"].is_null()) device.serial = Text(spec["serial"]);
  device.serial_readable = spec.value("serial_readable", true);
  device.open_denied = spec.value("open_denied", false);
  device.kernel_driver = spec.value("kernel_driver", false);
  device.enumeration_delay_s = spec.value("enumeration_delay", 0.0);
  if (spec.contains("rate")) device.rate = Rate(spec["rate"]);
  ParseFastbootKeys(spec, device);
  device.adb_auth = spec.value("adb_auth", false);
  if (spec.contains("after_adb_reboot")) {
    device.after_adb_reboot = ParseReturn(spec["after_adb_reboot"]);
    // It reboots into its bootloader: unless told otherwise, it comes back in fastboot mode.
    if (!device.after_adb_reboot.mode) device.after_adb_reboot.mode = Mode::Fastboot;
  }
  if (spec.contains("faults")) {
    for (const auto& fault : spec["faults"]) device.faults.push_back(ParseFault(fault));
  }
  return device;
}

std::vector<DeviceConfig> ParseScenario(const json& scenario) {
  CheckKeys(scenario, {"devices", "comment"}, "the scenario");
  std::vector<DeviceConfig> devices;
  std::set<std::string> names;
  for (const auto& spec : scenario.value("devices", json::array())) {
    devices.push_back(ParseDevice(spec));
    if (!names.insert(devices.back().name).second) {
      throw std::runtime_error("duplicate device name \"" + devices.back().name + "\"");
    }
  }
  return devices;
}

std::vector<DeviceConfig> LoadScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read scenario " + path);
  try {
    return ParseScenario(json::parse(in, nullptr, true, /*ignore_comments=*/true));
  } catch (const json::exception& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace vusb
