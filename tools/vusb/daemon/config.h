// What a scenario says about each device: its identity on the bus, its fastboot and ADB
// behaviour, and the faults it will show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vusb {

enum class Mode { Fastboot, Adb };

const char* ModeName(Mode mode);

using PortPath = std::vector<int>;  // bus number, then ports from the root hub

std::string PortPathText(const PortPath& path);

// Where and how a device comes back after it left the bus; absent fields keep the old values.
struct Return {
  bool comes_back = false;
  int delay_ms = 0;
  std::optional<PortPath> port;
  std::optional<int> speed;
  std::optional<Mode> mode;
};

struct OemAnswer {
  std::vector<std::string> info;  // INFO lines sent first
  bool fail = false;
  std::string message;  // payload of the final OKAY or FAIL
};

struct PartitionConfig {
  std::string name;
  uint64_t size = 0;
};

// One fault with its trigger. Command faults fire on the `nth` command (counted from 1)
// that matches the glob `pattern`, or on every match when `nth` is 0; time faults fire
// `after_seconds` after the bus started.
struct Fault {
  std::string type;
  std::string pattern = "*";
  int nth = 1;
  std::optional<double> after_seconds;
  std::optional<uint64_t> after_bytes;  // leave_during_download: bytes of the download taken
  std::string message = "injected failure";
  int count = 100;                // info_flood: number of INFO packets
  std::optional<int64_t> size;    // data_size: the size announced instead
  std::optional<double> rate;     // rate: bytes per second, 0 = unlimited
  std::optional<double> seconds;  // slow_enumeration
  Return back;                    // unplug, replug, leave_during_download, drop
  bool in_endpoint = true;        // stall: the endpoint that halts (IN, else OUT)
  bool carry_out = false;         // stall, drop: the command is carried out before the device stalls or leaves
  int after_ms = 0;               // drop: how long after the command the device leaves the bus
  // Run-time bookkeeping.
  int seen = 0;
  bool spent = false;
};

// The driver Windows binds to a device's interface: WinUSB (libusb opens it), none (libusb
// cannot reach it: LIBUSB_ERROR_NOT_SUPPORTED), or WinUSB held open by another program
// (LIBUSB_ERROR_ACCESS). Windows has no kernel driver that libusb detaches.
enum class WindowsDriver { winusb, none, held };

struct DeviceConfig {
  std::string name;
  Mode mode = Mode::Fastboot;
  PortPath port{1, 1};
  int speed = 3;  // libusb speed code
  uint16_t vendor_id = 0x18d1;
  uint16_t product_id = 0x4ee0;
  uint16_t adb_product_id = 0x4ee7;
  std::optional<std::string> serial;
  bool serial_readable = true;
  bool open_denied = false;
  bool kernel_driver = false;
  // What Windows has bound to the fastboot interface, for programs built for Windows.
  WindowsDriver windows_driver = WindowsDriver::winusb;
  double enumeration_delay_s = 0;
  double rate = 0;  // bytes per second through the bulk endpoints; 0 = unlimited
  uint64_t max_download_size = 0x10000000;
  std::map<std::string, std::string> vars;
  std::map<std::string, OemAnswer> oem;
  std::vector<PartitionConfig> partitions;
  Return after_reboot;
  Return after_continue;
  // reboot-bootloader and reboot-fastboot: the device leaves and comes back in fastboot mode.
  Return after_reboot_bootloader{true, 300, std::nullopt, std::nullopt, std::nullopt};
  bool adb_auth = false;
  Return after_adb_reboot{true, 200, std::nullopt, std::nullopt, Mode::Fastboot};
  std::optional<int> tcp_port;  // 0 = any free port
  bool keep_downloads = false;  // every completed download is also kept as a file
  // Bootloader habits.
  size_t response_size = 64;     // longest response the device sends (header included)
  bool merge_responses = false;  // a response queued behind an unread one joins its packet
  double flash_rate = 0;         // bytes per second a flash takes to write; 0 = at once
  int keep_alive_ms = 0;         // an INFO at this interval while a flash is being written
  // Real seconds per second of the device's clock: the host's transfer time limits, a slow
  // flash's writing time and its keep-alive interval are multiplied by it, so that a story of
  // minutes plays in seconds.
  double time_scale = 1;
  std::vector<Fault> faults;
};

// Parses sizes such as 4096, "64M", "0x1000" or "2G" (binary units).
// Throws std::invalid_argument on anything else.
uint64_t ParseSize(const std::string& text);
// Parses "1-2-4"; throws std::invalid_argument.
PortPath ParsePortPath(const std::string& text);
// Accepts a libusb code (0-6) or one of low, full, high, super, super_plus, super_plus_x2.
int ParseSpeed(const std::string& text);

}  // namespace vusb
