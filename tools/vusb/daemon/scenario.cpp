/*
 * Turns a JSON scenario into DeviceConfig values and refuses anything it does not recognise.
 * LoadScenario reads the file and passes the parsed document to ParseScenario, which calls
 * ParseDevice for each entry; that in turn uses ParseFastbootKeys, ParseFault and ParseReturn for
 * the nested parts. Objects with a fixed set of keys go through CheckKeys before they are read, so
 * a misspelt key is an error and not a silently ignored setting. An optional key that is absent
 * mostly leaves the default of the config struct in place. Errors travel as exceptions, and no
 * partial result is returned.
 */
#include "daemon/scenario.h"

#include <fstream>
#include <set>
#include <stdexcept>

namespace vusb {
namespace {

using nlohmann::json;

// clang-format off
const std::set<std::string> kFaultTypes = {
    "fail", "no_answer", "unknown_header", "lower_case_header", "empty_packet", "info_flood",
    "non_utf8", "data_size", "leave_during_download", "unplug", "replug", "serial_unreadable",
    "slow_enumeration", "rate", "wrong_final", "stall", "drop"};
// clang-format on

void CheckKeys(const json& object, const std::set<std::string>& allowed, const std::string& where) {
  // Checked first because items() also walks arrays, with indexes as keys, which would give a
  // misleading "unknown key" message.
  if (!object.is_object()) throw std::runtime_error(where + " must be an object");
  for (const auto& item : object.items()) {
    if (!allowed.count(item.key())) throw std::runtime_error("unknown key \"" + item.key() + "\" in " + where);
  }
}

// Lets a scenario write a value bare or quoted: 18 and "18" both give "18". Fractions, booleans,
// null, arrays and objects throw.
std::string Text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned() || value.is_number_integer()) return std::to_string(value.get<int64_t>());
  throw std::runtime_error("expected a text or a number, got " + value.dump());
}

// Accepts whatever ParseSize reads, as a number or as text. The range is tested before narrowing,
// since 65536 would otherwise wrap to 0 in 16 bits.
uint16_t UsbId(const json& value) {
  uint64_t id = ParseSize(Text(value));
  if (id > 0xffff) throw std::runtime_error("USB id out of range: " + value.dump());
  return static_cast<uint16_t>(id);
}

// A JSON number, fractions included, is taken as it stands; a text is one of the names below or
// goes to ParseSize. "unlimited" is stored as 0, so writing 0 means the same.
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

WindowsDriver ParseWindowsDriver(const std::string& text) {
  if (text == "winusb") return WindowsDriver::winusb;
  if (text == "none") return WindowsDriver::none;
  if (text == "held") return WindowsDriver::held;
  throw std::runtime_error("unknown windows_driver \"" + text + "\" (winusb, none or held)");
}

// Builds the answer to one oem command. When both "fail" and "okay" are given, "fail" wins and the
// "okay" text is not read.
OemAnswer ParseOem(const json& described) {
  CheckKeys(described, {"info", "okay", "fail"}, "an oem answer");
  OemAnswer answer;
  // Must be an array of strings; anything else makes get() throw a json exception, which
  // LoadScenario rewraps with the file's path.
  if (described.contains("info")) answer.info = described["info"].get<std::vector<std::string>>();
  if (described.contains("fail")) {
    answer.fail = true;
    answer.message = described["fail"].get<std::string>();
  } else if (described.contains("okay")) {
    answer.message = described["okay"].get<std::string>();
  }
  return answer;
}

// Reads the part of a device entry that describes its fastboot side. It checks no keys itself:
// ParseDevice has already run CheckKeys on the same object, so a key added here must be added to
// the list there too.
void ParseFastbootKeys(const json& described, DeviceConfig& device) {
  if (described.contains("max_download_size"))
    device.max_download_size = ParseSize(Text(described["max_download_size"]));
  if (described.contains("vars")) {
    // Variable names are free, so they are not checked against a list. Values go through Text: 1
    // is stored as "1", while true is refused.
    for (const auto& item : described["vars"].items()) device.vars[item.key()] = Text(item.value());
  }
  if (described.contains("oem")) {
    for (const auto& item : described["oem"].items()) device.oem[item.key()] = ParseOem(item.value());
  }
  if (described.contains("partitions")) {
    for (const auto& item : described["partitions"].items()) {
      // nlohmann::json keeps object keys sorted, so partitions are added in the order of their
      // names and not in the order of the file.
      device.partitions.push_back({item.key(), ParseSize(Text(item.value()))});
    }
  }
  if (described.contains("after_reboot")) device.after_reboot = ParseReturn(described["after_reboot"]);
  if (described.contains("after_continue")) device.after_continue = ParseReturn(described["after_continue"]);
  if (described.contains("after_reboot_bootloader"))
    device.after_reboot_bootloader = ParseReturn(described["after_reboot_bootloader"]);
  if (described.contains("tcp_port")) device.tcp_port = described["tcp_port"].get<int>();
}

}  // namespace

// Reads how a device returns after leaving. null and false give an untouched Return, true gives a
// return with the default details, and an object gives a return with the details it names:
// {"delay_ms": 500} sets comes_back and a delay of 500, leaving port, speed and mode as they were.
Return ParseReturn(const json& described) {
  Return back;
  if (described.is_null() || (described.is_boolean() && !described.get<bool>())) return back;
  back.comes_back = true;
  if (described.is_boolean()) return back;
  // A value that is neither null, a boolean nor an object, such as a bare number, is refused here.
  CheckKeys(described, {"delay_ms", "port", "speed", "mode"}, "a return");
  if (described.contains("delay_ms")) back.delay_ms = described["delay_ms"].get<int>();
  if (described.contains("port")) back.port = ParsePortPath(Text(described["port"]));
  if (described.contains("speed")) back.speed = ParseSpeed(Text(described["speed"]));
  if (described.contains("mode")) back.mode = ParseMode(described["mode"]);
  return back;
}

Fault ParseFault(const json& described) {
  // One list serves all fault types, so a key that has no meaning for the given type is still
  // accepted.
  CheckKeys(described,
            {"type", "command", "nth", "every", "after_seconds", "after_bytes", "message", "count", "size", "rate",
             "seconds", "return", "endpoint", "carry_out", "after_ms", "comment"},
            "a fault");
  Fault fault;
  // "type" is the one key every fault needs; at() throws when it is missing.
  fault.type = described.at("type").get<std::string>();
  if (!kFaultTypes.count(fault.type)) throw std::runtime_error("unknown fault type \"" + fault.type + "\"");
  if (described.contains("command")) fault.pattern = described["command"].get<std::string>();
  if (described.contains("nth")) fault.nth = described["nth"].get<int>();
  // Read after "nth" so that "every": true overrides it; an nth of 0 is how "every" is stored.
  if (described.value("every", false)) fault.nth = 0;
  if (described.contains("after_seconds")) fault.after_seconds = described["after_seconds"].get<double>();
  if (described.contains("after_bytes")) fault.after_bytes = ParseSize(Text(described["after_bytes"]));
  if (described.contains("message")) fault.message = described["message"].get<std::string>();
  if (described.contains("count")) fault.count = described["count"].get<int>();
  if (described.contains("size")) fault.size = described["size"].get<int64_t>();
  if (described.contains("rate")) fault.rate = Rate(described["rate"]);
  if (described.contains("seconds")) fault.seconds = described["seconds"].get<double>();
  if (described.contains("return")) fault.back = ParseReturn(described["return"]);
  if (described.contains("endpoint")) {
    std::string endpoint = described["endpoint"].get<std::string>();
    if (endpoint != "in" && endpoint != "out") throw std::runtime_error("a stall's endpoint is \"in\" or \"out\"");
    fault.in_endpoint = endpoint == "in";
  }
  fault.carry_out = described.value("carry_out", false);
  fault.after_ms = described.value("after_ms", 0);
  // Runs after "endpoint" has been read, so a stall with after_bytes is placed on the OUT side
  // even if the scenario says "in".
  if (fault.type == "stall" && fault.after_bytes) fault.in_endpoint = false;  // a data phase is OUT
  if (fault.type == "leave_during_download" && !fault.after_bytes) {
    throw std::runtime_error("leave_during_download needs after_bytes");
  }
  return fault;
}

// Only "name" is required. Some defaults are given here through value(), the others come from
// DeviceConfig, so look in both places before changing one.
DeviceConfig ParseDevice(const json& described) {
  // clang-format off
  CheckKeys(described, {"name", "mode", "port", "speed", "vendor_id", "product_id", "adb_product_id",
                   "serial", "serial_readable", "open_denied", "kernel_driver", "windows_driver", "enumeration_delay",
                   "rate", "max_download_size", "vars", "oem", "partitions", "after_reboot",
                   "after_continue", "after_reboot_bootloader", "adb_auth", "after_adb_reboot", "tcp_port", "faults", "keep_downloads",
                   "response_size", "merge_responses", "flash_rate", "keep_alive_ms", "time_scale", "comment"},
            "a device");
  // clang-format on
  DeviceConfig device;
  device.name = described.at("name").get<std::string>();
  // Refuses "", "a/b", ".." and ".a", so a name that passes is always a single, visible path
  // component.
  if (device.name.empty() || device.name.find('/') != std::string::npos || device.name[0] == '.') {
    throw std::runtime_error("bad device name \"" + device.name + "\"");
  }
  if (described.contains("mode")) device.mode = ParseMode(described["mode"]);
  if (described.contains("port")) device.port = ParsePortPath(Text(described["port"]));
  if (described.contains("speed")) device.speed = ParseSpeed(Text(described["speed"]));
  if (described.contains("vendor_id")) device.vendor_id = UsbId(described["vendor_id"]);
  if (described.contains("product_id")) device.product_id = UsbId(described["product_id"]);
  if (described.contains("adb_product_id")) device.adb_product_id = UsbId(described["adb_product_id"]);
  // A null serial counts as none given. A serial written as a number is turned into text.
  if (described.contains("serial") && !described["serial"].is_null()) device.serial = Text(described["serial"]);
  device.serial_readable = described.value("serial_readable", true);
  device.open_denied = described.value("open_denied", false);
  device.kernel_driver = described.value("kernel_driver", false);
  if (described.contains("windows_driver"))
    device.windows_driver = ParseWindowsDriver(Text(described["windows_driver"]));
  device.enumeration_delay_s = described.value("enumeration_delay", 0.0);
  if (described.contains("rate")) device.rate = Rate(described["rate"]);
  ParseFastbootKeys(described, device);
  device.adb_auth = described.value("adb_auth", false);
  device.keep_downloads = described.value("keep_downloads", false);
  // The type of the default decides what value() converts to, hence size_t{64} and not a plain 64.
  device.response_size = described.value("response_size", size_t{64});
  // Both ends are allowed. A fastboot answer starts with a four-letter status such as OKAY, so 4
  // is the least that can hold one.
  if (device.response_size < 4 || device.response_size > 4096) {
    throw std::runtime_error("response_size must be 4 to 4096 bytes");
  }
  device.merge_responses = described.value("merge_responses", false);
  if (described.contains("flash_rate")) device.flash_rate = Rate(described["flash_rate"]);
  device.keep_alive_ms = described.value("keep_alive_ms", 0);
  device.time_scale = described.value("time_scale", 1.0);
  // Written as a negation so that a NaN would be refused along with 0 and negative values.
  if (!(device.time_scale > 0)) throw std::runtime_error("time_scale must be above 0");
  if (described.contains("after_adb_reboot")) {
    device.after_adb_reboot = ParseReturn(described["after_adb_reboot"]);
    // It reboots into its bootloader: unless told otherwise, it comes back in fastboot mode.
    if (!device.after_adb_reboot.mode) device.after_adb_reboot.mode = Mode::Fastboot;
  }
  if (described.contains("faults")) {
    // Faults keep the order of the file.
    for (const auto& fault : described["faults"]) device.faults.push_back(ParseFault(fault));
  }
  return device;
}

// A scenario without "devices" gives an empty list. Names must be unique over the whole scenario.
std::vector<DeviceConfig> ParseScenario(const json& scenario) {
  CheckKeys(scenario, {"devices", "comment"}, "the scenario");
  std::vector<DeviceConfig> devices;
  std::set<std::string> names;
  // value() returns a copy, which the range-for keeps alive until the loop ends.
  for (const auto& described : scenario.value("devices", json::array())) {
    devices.push_back(ParseDevice(described));
    // insert() reports false when the name is already in the set, so the second device of a pair
    // is the one that fails.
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
    // The nullptr means no parser callback, and true makes syntax errors throw instead of
    // returning a discarded value.
    return ParseScenario(json::parse(in, nullptr, true, /*ignore_comments=*/true));
  } catch (const json::exception& error) {
    // json exceptions do not derive from std::runtime_error, so they are converted to keep the
    // header's promise. Errors thrown as runtime_error by the checks above pass through unchanged,
    // without the path in front.
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace vusb
