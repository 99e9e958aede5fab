// One device's interface on the bus, before and after it is opened, with bulk reads and
// writes through the interface's pair of bulk endpoints. Not safe for two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/portpath.h"
#include "usb/libusbseam.h"
#include "usb/openconnection.h"

namespace orvek::usb {

class UsbHandle;

// Picks one interface setting of a device, or nothing when it has no suitable one.
// May throw LibusbError when the device's descriptors cannot be read.
using SettingMatcher = std::function<std::optional<InterfaceSetting>(const Device&)>;
// Says yes or no to a handle that has been made but not opened.
using DeviceMatcher = std::function<bool(UsbHandle&)>;
// A port path as the caller holds it: numbers, or text still to be read (usb/portpath.h).
using PortPathArg = std::variant<base::PortPath, std::string>;

// The class, subclass and protocol of `setting`, in that order.
std::tuple<int, int, int> GetInterface(const InterfaceSetting& setting);

// The first setting, in descriptor order, with exactly these three numbers.
SettingMatcher InterfaceMatcher(int clazz, int subclass, int protocol);

inline constexpr int DEFAULT_TIMEOUT_MS = 100000;
inline constexpr int FLUSH_READ_TIMEOUT_MS = 10;
inline constexpr const char* CLOSED_HANDLE_TEXT = "This handle has been closed, probably due to another being opened.";

class DeviceEnumeration;

class UsbHandle {
 public:
  // An unopened handle on `setting` of `device`. `usb_info` describes the device in messages;
  // `timeout_ms` is the default limit of every transfer (absent or 0: DEFAULT_TIMEOUT_MS).
  UsbHandle(Device device, InterfaceSetting setting, std::string usb_info = "",
            std::optional<int> timeout_ms = std::nullopt);
  // Releases and closes the device when still open.
  ~UsbHandle();
  UsbHandle(UsbHandle&&) noexcept = default;
  UsbHandle& operator=(UsbHandle&&) noexcept = default;
  UsbHandle(const UsbHandle&) = delete;
  UsbHandle& operator=(const UsbHandle&) = delete;

  // The handles of the devices that `setting_matcher` finds a setting on and `device_matcher`
  // (absent: every device) accepts, one at a time in libusb's list order. Throws LibusbError
  // when libusb cannot be set up or cannot list the bus.
  static DeviceEnumeration FindDevices(SettingMatcher setting_matcher, DeviceMatcher device_matcher = nullptr,
                                       std::string usb_info = "", std::optional<int> timeout_ms = std::nullopt);
  // The first of FindDevices; DeviceNotFoundError when there is none.
  static UsbHandle FindFirst(SettingMatcher setting_matcher, DeviceMatcher device_matcher = nullptr,
                             std::string usb_info = "", std::optional<int> timeout_ms = std::nullopt);
  // The first device at `port_path` when it is not empty, else the first with `serial` when
  // that is not empty, else the first with the setting at all (described as "first").
  // Throws base::PortPathFormatError for a port path text that does not read, DeviceNotFoundError.
  static UsbHandle Find(SettingMatcher setting_matcher, const PortPathArg& port_path = base::PortPath{},
                        const std::string& serial = "", std::optional<int> timeout_ms = std::nullopt);
  // Find, Open, FlushBuffers: an open handle with no stale input.
  static UsbHandle FindAndOpen(SettingMatcher setting_matcher, const PortPathArg& port_path = base::PortPath{},
                               const std::string& serial = "", std::optional<int> timeout_ms = std::nullopt);

  // True for a handle whose port path equals `port_path`. The text form is read at once and
  // throws base::PortPathFormatError.
  static DeviceMatcher PortPathMatcher(base::PortPath port_path);
  static DeviceMatcher PortPathMatcher(std::string_view port_path_text);
  // True for a handle whose serial number equals `serial`; reading it may throw LibusbError.
  static DeviceMatcher SerialMatcher(std::string serial);

  // Closes whichever handle was opened last on the same port path, then opens the device,
  // detaches a bound kernel driver and claims the interface. Throws MissingEndpointError for a
  // setting without both endpoints, LibusbError when opening, detaching or claiming fails
  // (the device is not left open then).
  void Open();
  // Reads and drops whatever the device has queued: FLUSH_READ_TIMEOUT_MS reads until one
  // times out. Throws ReadFailedError for any other failure.
  void FlushBuffers();
  // One bulk transfer of all of `data`; returns the bytes moved. Throws WriteFailedError.
  std::size_t BulkWrite(std::span<const std::uint8_t> data, std::optional<int> timeout_ms = std::nullopt);
  // One bulk transfer of at most `length` bytes; returns what arrived. Throws ReadFailedError.
  std::vector<std::uint8_t> BulkRead(std::size_t length, std::optional<int> timeout_ms = std::nullopt);
  // The limit that applies: `timeout_ms` when given (0 included: no limit), else the default.
  int Timeout(std::optional<int> timeout_ms = std::nullopt) const;
  // A USB port reset of the open device, after which it has forgotten every exchange.
  // Success, and a device that re-enumerates or left (LIBUSB_ERROR_NOT_FOUND, _NO_DEVICE),
  // return normally; the handle stays open but is of no use after a re-enumeration. Throws
  // LibusbError for any other failure and WriteFailedError on a closed handle.
  void ResetDevice();
  // Releases the interface and closes the device; errors are swallowed. Does nothing when
  // the handle is not open.
  void Close();

  bool is_open() const { return connection_->is_open(); }
  // The serial-number string ("" when the device declares none). Throws LibusbError.
  std::string serial_number() const;
  // Throws LibusbError when libusb cannot tell the port numbers.
  base::PortPath port_path() const;
  int vendor_id() const;
  int product_id() const;
  // The description for messages: the given one, then a blank and the serial when the serial
  // is readable, not empty and not the description itself.
  std::string usb_info() const;
  const Device& device() const { return device_; }
  const InterfaceSetting& setting() const { return setting_; }

 private:
  void SelectEndpoints();

  Device device_;
  InterfaceSetting setting_;
  std::string usb_info_;
  int timeout_ms_;
  std::size_t max_read_packet_len_ = 0;
  std::uint8_t read_endpoint_ = 0;
  std::uint8_t write_endpoint_ = 0;
  // Never null (until moved from); shared weakly with the registry of open handles.
  std::shared_ptr<OpenConnection> connection_;
};

// The lazy result of FindDevices: each Next examines devices only until the next match.
// Keeps the listing's libusb context alive (as does every handle it hands out).
class DeviceEnumeration {
 public:
  DeviceEnumeration(SettingMatcher setting_matcher, DeviceMatcher device_matcher, std::string usb_info,
                    std::optional<int> timeout_ms);

  // The next matching handle, or nothing at the end of the list. Devices whose descriptors
  // cannot be read are skipped; a device matcher's error is passed on.
  std::optional<UsbHandle> Next();
  // Every remaining matching handle.
  std::vector<UsbHandle> All();

 private:
  SettingMatcher setting_matcher_;
  DeviceMatcher device_matcher_;
  std::string usb_info_;
  std::optional<int> timeout_ms_;
  std::shared_ptr<Context> context_;
  std::unique_ptr<DeviceList> devices_;
  std::size_t next_index_ = 0;
};

}  // namespace orvek::usb
