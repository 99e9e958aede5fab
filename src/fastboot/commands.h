// The fastboot command layer: opens the fastboot interface of one device and offers one
// operation per fastboot command, each one exchange of the wire protocol with its own wire
// form, time limits and message callback. Nothing is retried or caught here; the flashing
// strategies (flashstrategies.h) build on these commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fastboot/fastbootmessage.h"
#include "fastboot/protocol.h"
#include "fastboot/transport.h"
#include "image/piece.h"
#include "usb/usbhandle.h"

namespace orvek::fastboot {

// A command was sent on an object that never connected.
class NotConnectedError : public std::logic_error {
 public:
  NotConnectedError() : std::logic_error("The fastboot device is not connected") {}
};

inline constexpr int CONNECT_TIMEOUT_MS = 30000;
inline constexpr int SIMPLE_COMMAND_TIMEOUT_MS = 10000;
inline constexpr int DOWNLOAD_TIMEOUT_MS = 60000;

// True for the commands after which a device leaves the bus to come back (or not) in
// another mode: "continue", "reboot" and every "reboot-..." or "reboot:...".
bool LeavesTheBus(std::string_view command);

// "download:" followed by `size` in lower-case hexadecimal, at least eight digits; a size of
// 4 GiB or more gets as many digits as it needs.
std::string DownloadCommandArgument(std::uint64_t size);

class FastbootCommands {
 public:
  // Unconnected; no I/O.
  FastbootCommands() = default;

  // Finds and opens the device (a non-empty port path wins, then a non-empty serial, else the
  // first fastboot device), claims its interface, discards pending input and reads the
  // device's serial. Returns *this. Throws what usb::UsbHandle::FindAndOpen and reading the
  // serial throw; the object then stays unconnected.
  FastbootCommands& ConnectDevice(const usb::PortPathArg& port_path = base::PortPath{}, const std::string& serial = "",
                                  int default_timeout_ms = CONNECT_TIMEOUT_MS, std::size_t chunk_kb = DEFAULT_CHUNK_KB);
  // Connects over a transport that is already open (a pipe the caller opened itself); the
  // object takes ownership of it. `serial` is what connected_serial() then reports.
  FastbootCommands& Attach(std::unique_ptr<Transport> transport, std::size_t chunk_kb = DEFAULT_CHUNK_KB,
                           std::string serial = "");
  // What the data writes do when the host refuses them for want of USB memory.
  void set_write_budget(WriteBudget budget);
  // Told every command in its wire form ("getvar:product", "download:00100000", "flash:boot")
  // just before it is written, whatever operation sends it.
  void set_command_observer(std::function<void(std::string_view command)> observer) {
    command_observer_ = std::move(observer);
  }
  // Resets the connected device (Transport::ResetDevice); the connection is of no use
  // afterwards. Throws NotConnectedError and the transport's error.
  void ResetDevice();

  // Each returns the payload of the final "OKAY" (raw bytes, NUL bytes included) and throws
  // NotConnectedError, the transport's errors, the protocol's errors (protocol.h) or what
  // `info_cb` throws. Response limits are in milliseconds; commands are written with 60 s.
  std::string Getvar(std::string_view var, const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                     int timeout_ms = SIMPLE_COMMAND_TIMEOUT_MS);
  // Sends "oem " and `command` unchanged (no colon).
  std::string Oem(std::string_view command, int timeout_ms = SIMPLE_COMMAND_TIMEOUT_MS,
                  const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK);
  // Sends `command` unchanged, as one command with no argument.
  std::string Command(std::string_view command, int timeout_ms = SIMPLE_COMMAND_TIMEOUT_MS,
                      const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK);
  // `timeout_ms` absent: the handle's default limit.
  std::string Flash(std::string_view partition, std::optional<int> timeout_ms = std::nullopt,
                    const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK);
  // Downloads the whole file at `source_file`, closing it on the way out; progress after every
  // chunk as (bytes sent, file size). Also throws std::runtime_error when the file cannot be
  // opened or read. The command is written with `command_timeout_ms`, the answers awaited with
  // `timeout_ms`.
  std::string Download(const std::filesystem::path& source_file,
                       const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                       const TransferProgressCallback& progress_callback = nullptr,
                       int timeout_ms = DOWNLOAD_TIMEOUT_MS, int command_timeout_ms = COMMAND_TIMEOUT_MS);
  // Downloads all of `source` (source.size() bytes from its current position); the command is
  // written with `command_timeout_ms`. The source stays owned by the caller.
  std::string Download(image::ByteSource& source, const MessageCallback& info_cb = DEFAULT_MESSAGE_CALLBACK,
                       const TransferProgressCallback& progress_callback = nullptr,
                       int timeout_ms = DOWNLOAD_TIMEOUT_MS, int command_timeout_ms = COMMAND_TIMEOUT_MS);
  std::string Continue();
  std::string Reboot();

  // Closes the connection; a second call does nothing. Throws NotConnectedError on an object
  // that never connected.
  void Close();

  bool is_connected() const { return transport_ != nullptr; }
  // The serial of the device ConnectDevice opened, read through the open handle ("" when the
  // device declares none, or for a transport given to Attach).
  const std::string& connected_serial() const { return connected_serial_; }

 private:
  std::string SimpleCommand(std::string_view command, std::optional<std::string_view> arg,
                            std::optional<int> timeout_ms, const MessageCallback& info_cb);
  FastbootProtocol& protocol();

  // Declared in the order they are made, so the protocol goes before its transport.
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<FastbootProtocol> protocol_;
  std::string connected_serial_;
  std::function<void(std::string_view command)> command_observer_;
};

}  // namespace orvek::fastboot
