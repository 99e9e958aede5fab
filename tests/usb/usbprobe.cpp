// A test driver for the transport's end-to-end tests (not part of the product): runs a
// sequence of steps given on the command line against the USB bus and prints one line per
// result, so that a script can compare what happened with what should have.
//
//   usbprobe STEP...
//     devices                      list fastboot devices (usb::ListFastbootHandles)
//     find PORT SERIAL             UsbHandle::Find with the fastboot matcher
//     open PORT SERIAL TIMEOUT     UsbHandle::FindAndOpen; the handle gets the next number #K
//     read K LENGTH TIMEOUT        BulkRead on handle #K
//     write K TEXT TIMEOUT         BulkWrite of TEXT on handle #K
//     writezeros K SIZE TIMEOUT    BulkWrite of SIZE zero bytes on handle #K
//     flush K | close K | limit K TIMEOUT
//     connect PORT SERIAL TIMEOUT  FastbootCommands::ConnectDevice
//     getvar NAME | oem TEXT | flash PARTITION | download FILE | reboot | continue | disconnect
//     timeddownload FILE           download without progress; prints the rate
//     sleep MS
//   PORT: "-" for none, "text:1.2:3" for a port path given as text, else numbers as 1-2-3.
//   SERIAL, TIMEOUT: "-" for none.
// An error prints "error <kind>: <text>" and the run goes on with the next step.
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/portpath.h"
#include "fastboot/commands.h"
#include "fastboot/fastbooterrors.h"
#include "usb/androidinterfaces.h"
#include "usb/usberror.h"
#include "usb/usbhandle.h"

namespace {

using orvek::fastboot::FastbootCommands;
using orvek::fastboot::PrintableBytes;
using orvek::usb::UsbHandle;

std::string Quoted(const std::string& bytes) { return "'" + PrintableBytes(bytes) + "'"; }

// The most specific kind of the error in flight.
std::string KindOfCurrentError() {
  namespace fb = orvek::fastboot;
  namespace usb = orvek::usb;
  try {
    throw;
  } catch (const fb::FastbootTransferError&) {
    return "FastbootTransferError";
  } catch (const fb::FastbootStateMismatch&) {
    return "FastbootStateMismatch";
  } catch (const fb::FastbootRemoteFailure&) {
    return "FastbootRemoteFailure";
  } catch (const fb::FastbootSourceEndedError&) {
    return "FastbootSourceEndedError";
  } catch (const usb::DeviceNotFoundError&) {
    return "DeviceNotFoundError";
  } catch (const usb::ReadFailedError&) {
    return "ReadFailedError";
  } catch (const usb::WriteFailedError&) {
    return "WriteFailedError";
  } catch (const usb::LibusbError&) {
    return "LibusbError";
  } catch (const orvek::base::PortPathFormatError&) {
    return "PortPathFormatError";
  } catch (const fb::NotConnectedError&) {
    return "NotConnectedError";
  } catch (const std::exception&) {
    return "exception";
  }
}

std::optional<int> OptionalNumber(const std::string& text) {
  if (text == "-") {
    return std::nullopt;
  }
  return std::stoi(text);
}

orvek::usb::PortPathArg PortArgument(const std::string& text) {
  if (text == "-") {
    return orvek::base::PortPath{};
  }
  if (text.rfind("text:", 0) == 0) {
    return text.substr(5);
  }
  return orvek::base::parse_port_path(text);
}

std::string SerialArgument(const std::string& text) { return text == "-" ? "" : text; }

class Probe {
 public:
  explicit Probe(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  int Run() {
    while (next_ < arguments_.size()) {
      const std::string step = Take();
      try {
        RunStep(step);
      } catch (...) {
        const std::string kind = KindOfCurrentError();
        try {
          throw;
        } catch (const std::exception& error) {
          std::cout << "error " << kind << ": " << error.what() << "\n";
        }
      }
      std::cout.flush();
    }
    return 0;
  }

 private:
  std::string Take() {
    if (next_ >= arguments_.size()) {
      throw std::invalid_argument("usbprobe: a step lacks its arguments");
    }
    return arguments_[next_++];
  }
  int TakeNumber() { return std::stoi(Take()); }
  UsbHandle& TakeHandle() { return handles_.at(TakeNumber()); }

  void RunStep(const std::string& step) {
    if (RunHandleStep(step) || RunCommandStep(step)) {
      return;
    }
    if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(TakeNumber()));
    } else {
      throw std::invalid_argument("usbprobe: unknown step " + step);
    }
  }

  bool RunHandleStep(const std::string& step) {
    if (step == "devices") {
      for (UsbHandle& handle : orvek::usb::ListFastbootHandles()) {
        std::cout << "device " << orvek::base::port_path_text(handle.port_path()) << " " << handle.serial_number()
                  << " " << std::hex << handle.vendor_id() << ":" << handle.product_id() << std::dec << " speed "
                  << handle.device().Speed() << "\n";
      }
    } else if (step == "find") {
      const auto port = PortArgument(Take());
      const std::string serial = SerialArgument(Take());
      UsbHandle handle = UsbHandle::Find(orvek::usb::FastbootInterface(), port, serial);
      std::cout << "found " << handle.usb_info() << " at " << orvek::base::port_path_text(handle.port_path()) << "\n";
    } else if (step == "open") {
      const auto port = PortArgument(Take());
      const std::string serial = SerialArgument(Take());
      const std::optional<int> timeout = OptionalNumber(Take());
      UsbHandle handle = UsbHandle::FindAndOpen(orvek::usb::FastbootInterface(), port, serial, timeout);
      std::cout << "open #" << handles_.size() << " " << handle.usb_info() << " at "
                << orvek::base::port_path_text(handle.port_path()) << "\n";
      handles_.emplace(static_cast<int>(handles_.size()), std::move(handle));
    } else if (step == "read") {
      UsbHandle& handle = TakeHandle();
      const int length = TakeNumber();
      const auto data = handle.BulkRead(static_cast<std::size_t>(length), OptionalNumber(Take()));
      std::cout << "read " << data.size() << " " << Quoted(std::string(data.begin(), data.end())) << "\n";
    } else if (step == "write" || step == "writezeros") {
      UsbHandle& handle = TakeHandle();
      const std::string text = Take();
      const std::string data = step == "write" ? text : std::string(std::stoul(text), '\0');
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
      const std::size_t written = handle.BulkWrite({bytes, data.size()}, OptionalNumber(Take()));
      std::cout << "wrote " << written << "\n";
    } else if (step == "flush") {
      TakeHandle().FlushBuffers();
      std::cout << "flushed\n";
    } else if (step == "close") {
      TakeHandle().Close();
      std::cout << "closed\n";
    } else if (step == "limit") {
      UsbHandle& handle = TakeHandle();
      std::cout << "limit " << handle.Timeout(OptionalNumber(Take())) << "\n";
    } else {
      return false;
    }
    return true;
  }

  bool RunCommandStep(const std::string& step) {
    const orvek::fastboot::MessageCallback show = [](const orvek::fastboot::FastbootMessage& m) {
      std::cout << "message " << m.header << " " << Quoted(m.message) << "\n";
    };
    std::string payload;
    if (step == "connect") {
      const auto port = PortArgument(Take());
      const std::string serial = SerialArgument(Take());
      const std::optional<int> timeout = OptionalNumber(Take());
      commands_.ConnectDevice(port, serial, timeout.value_or(orvek::fastboot::CONNECT_TIMEOUT_MS));
      std::cout << "connected\n";
      return true;
    } else if (step == "getvar") {
      payload = commands_.Getvar(Take(), show);
    } else if (step == "oem") {
      payload = commands_.Oem(Take(), orvek::fastboot::SIMPLE_COMMAND_TIMEOUT_MS, show);
    } else if (step == "flash") {
      payload = commands_.Flash(Take(), std::nullopt, show);
    } else if (step == "download") {
      const std::string file = Take();
      payload = commands_.Download(file, show, [](std::uint64_t sent, std::uint64_t total) {
        std::cout << "progress " << sent << "/" << total << "\n";
      });
    } else if (step == "timeddownload") {
      const std::string file = Take();
      const auto start = std::chrono::steady_clock::now();
      commands_.Download(file);
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      const auto size = std::filesystem::file_size(file);
      std::cout << "downloaded " << size << " bytes " << static_cast<long>(size / seconds.count() / 1e6) << " MB/s\n";
      return true;
    } else if (step == "reboot") {
      payload = commands_.Reboot();
    } else if (step == "continue") {
      payload = commands_.Continue();
    } else if (step == "disconnect") {
      commands_.Close();
      std::cout << "disconnected\n";
      return true;
    } else {
      return false;
    }
    std::cout << "okay " << Quoted(payload) << "\n";
    return true;
  }

  std::vector<std::string> arguments_;
  std::size_t next_ = 0;
  std::map<int, UsbHandle> handles_;
  FastbootCommands commands_;
};

}  // namespace

int main(int argc, char** argv) { return Probe(std::vector<std::string>(argv + 1, argv + argc)).Run(); }
