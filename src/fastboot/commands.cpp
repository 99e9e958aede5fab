#include "fastboot/commands.h"

#include <cstdio>

#include "fastboot/filesource.h"
#include "fastboot/usbhandletransport.h"
#include "usb/androidinterfaces.h"

namespace orvek::fastboot {

bool LeavesTheBus(std::string_view command) {
  constexpr std::string_view REBOOT = "reboot";
  if (command == "continue") return true;
  if (command.substr(0, REBOOT.size()) != REBOOT) return false;
  return command.size() == REBOOT.size() || command[REBOOT.size()] == '-' || command[REBOOT.size()] == ':';
}

std::string DownloadCommandArgument(std::uint64_t size) {
  // Pads to at least eight lowercase hex digits: 1000 gives "000003e8". Sizes beyond 32 bits grow
  // to at most sixteen digits, which fit the buffer with the terminator.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(size));
  return digits;
}

FastbootCommands& FastbootCommands::ConnectDevice(const usb::PortPathArg& port_path, const std::string& serial,
                                                  int default_timeout_ms, std::size_t chunk_kb) {
  usb::UsbHandle handle = usb::UsbHandle::FindAndOpen(usb::FastbootInterface(), port_path, serial, default_timeout_ms);
  std::string found_serial = handle.serial_number();
  return Attach(std::make_unique<UsbHandleTransport>(std::move(handle)), chunk_kb, std::move(found_serial));
}

FastbootCommands& FastbootCommands::Attach(std::unique_ptr<Transport> transport, std::size_t chunk_kb,
                                           std::string serial) {
  auto protocol = std::make_unique<FastbootProtocol>(*transport, chunk_kb);
  protocol_.reset();
  transport_ = std::move(transport);
  protocol_ = std::move(protocol);
  connected_serial_ = std::move(serial);
  return *this;
}

void FastbootCommands::set_write_budget(WriteBudget budget) { protocol().set_write_budget(std::move(budget)); }

void FastbootCommands::ResetDevice() {
  if (!transport_) {
    throw NotConnectedError();
  }
  transport_->ResetDevice();
}

FastbootProtocol& FastbootCommands::protocol() {
  if (!protocol_) {
    throw NotConnectedError();
  }
  return *protocol_;
}

std::string FastbootCommands::SimpleCommand(std::string_view command, std::optional<std::string_view> arg,
                                            std::optional<int> timeout_ms, const MessageCallback& info_cb) {
  FastbootProtocol& wire = protocol();
  if (command_observer_) command_observer_(arg ? std::string(command) + ":" + std::string(*arg) : std::string(command));
  wire.SendCommand(command, arg);
  return wire.HandleSimpleResponses(timeout_ms, info_cb);
}

std::string FastbootCommands::Getvar(std::string_view var, const MessageCallback& info_cb, int timeout_ms) {
  return SimpleCommand("getvar", var, timeout_ms, info_cb);
}

std::string FastbootCommands::Oem(std::string_view command, int timeout_ms, const MessageCallback& info_cb) {
  // The text becomes part of the command itself, so "unlock" is sent as the command "oem unlock"
  // with no separate argument.
  return SimpleCommand("oem " + std::string(command), std::nullopt, timeout_ms, info_cb);
}

std::string FastbootCommands::Command(std::string_view command, int timeout_ms, const MessageCallback& info_cb) {
  return SimpleCommand(command, std::nullopt, timeout_ms, info_cb);
}

std::string FastbootCommands::Flash(std::string_view partition, std::optional<int> timeout_ms,
                                    const MessageCallback& info_cb) {
  return SimpleCommand("flash", partition, timeout_ms, info_cb);
}

std::string FastbootCommands::Download(const std::filesystem::path& source_file, const MessageCallback& info_cb,
                                       const TransferProgressCallback& progress_callback, int timeout_ms,
                                       int command_timeout_ms) {
  protocol();  // an unconnected object fails before the file is touched
  FileSource source(source_file);
  return Download(source, info_cb, progress_callback, timeout_ms, command_timeout_ms);
}

std::string FastbootCommands::Download(image::ByteSource& source, const MessageCallback& info_cb,
                                       const TransferProgressCallback& progress_callback, int timeout_ms,
                                       int command_timeout_ms) {
  FastbootProtocol& wire = protocol();
  const std::uint64_t size = source.size();
  if (command_observer_) command_observer_("download:" + DownloadCommandArgument(size));
  wire.SendCommand("download", DownloadCommandArgument(size), command_timeout_ms);
  return wire.HandleDataSending(source, size, info_cb, progress_callback, timeout_ms);
}

std::string FastbootCommands::Continue() {
  return SimpleCommand("continue", std::nullopt, SIMPLE_COMMAND_TIMEOUT_MS, DEFAULT_MESSAGE_CALLBACK);
}

std::string FastbootCommands::Reboot() {
  return SimpleCommand("reboot", std::nullopt, SIMPLE_COMMAND_TIMEOUT_MS, DEFAULT_MESSAGE_CALLBACK);
}

void FastbootCommands::Close() {
  if (!transport_) {
    throw NotConnectedError();
  }
  // Both objects stay in place, so protocol() still returns the old one afterwards; Attach()
  // replaces them.
  transport_->Close();
}

}  // namespace orvek::fastboot
