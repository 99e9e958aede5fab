#include "fastboot/fastbootaction.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/consoletext.h"
#include "base/exceptions.h"
#include "fastboot/deviceidentity.h"
#include "fastboot/exceptionhandler.h"
#include "fastboot/usbspeed.h"
#include "fastboot/utf8text.h"
#include "usb/androidinterfaces.h"
#include "usb/usberror.h"

namespace orvek::fastboot {

namespace {

constexpr std::chrono::seconds RECONNECT_PAUSE{2};
constexpr std::chrono::milliseconds GONE_POLL{50};
// A device leaves the bus within moments of answering a reboot; one still there after this
// long came back at once, or never leaves.
constexpr std::chrono::milliseconds LEAVING_AT_MOST{3000};
constexpr const char* INFO_HEADER = "INFO";
constexpr const char* DFU_SERIAL = "dfu-device";
constexpr const char* RECONNECT_FAILED_TEXT = "Fastboot disconnected and unable to reconnect successfully!";

int ToIntMs(std::int64_t timeout_ms) {
  return static_cast<int>(std::clamp<std::int64_t>(timeout_ms, 0, std::numeric_limits<int>::max()));
}

TransferProgressCallback FractionOf(const ProgressCallback& progress) {
  if (!progress) return nullptr;
  return [progress](std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;  // nothing to tell of an empty transfer
    progress(static_cast<double>(done) / static_cast<double>(total));
  };
}

OperationResult Bytes(std::optional<std::string> payloads) {
  return payloads ? OperationResult::bytes(std::move(*payloads)) : OperationResult::none();
}

// Fastboot devices, then ADB devices (whose serials only count as carriers). An ADB device
// whose serial cannot be read is left out: it is not followed either way.
BusWalk WalkBus() {
  BusWalk walk;
  for (const usb::UsbHandle& handle : usb::ListFastbootHandles()) {
    try {
      walk.devices.push_back({handle.serial_number(), handle.port_path(), handle.device().Speed()});
    } catch (const usb::LibusbError&) {
      walk.unreadable.push_back(handle.port_path());
    }
  }
  for (const usb::UsbHandle& handle : usb::ListAdbHandles()) {
    try {
      walk.devices.push_back({handle.serial_number(), handle.port_path(), handle.device().Speed(), false});
    } catch (const usb::LibusbError&) {
    }
  }
  return walk;
}

}  // namespace

FastbootAction::FastbootAction(FastbootOpt options, std::ostream& out, std::ostream& err, SessionSettings settings)
    : opt_(std::move(options)), out_(out), err_(err), settings_(settings) {}

DebugReport FastbootAction::debug_report() const { return settings_.debug ? DebugReport(out_, err_) : DebugReport(); }

FastbootAction& FastbootAction::build() {
  try {
    make_fastboot_device();
  } catch (const std::exception& failure) {
    throw base::FastbootDeviceInitException(failure.what(), FailureCause(failure));
  }
  return *this;
}

void FastbootAction::make_fastboot_device() {
  fastboot_device_ = std::make_unique<FastbootCommands>();
  fastboot_device_->ConnectDevice(opt_.flashPortPath, opt_.flashSerial.value_or(""));
  const std::string& serial = fastboot_device_->connected_serial();
  if (!opt_.flashSerial) {
    // Told at the first look at the bus, as a serial learned there always was.
    opt_.flashSerial = serial;
    serial_untold_ = !serial.empty();
  } else if (serial != *opt_.flashSerial) {
    // Another device took the port between the walk and the connection.
    close();
    throw std::runtime_error("the device at port " + base::port_path_list_text(opt_.flashPortPath) +
                             " reports the serial '" + serial + "', not '" + *opt_.flashSerial + "'");
  }
}

void FastbootAction::learn_serial(const std::string& serial) {
  opt_.flashSerial = serial;
  serial_untold_ = true;
  tell_serial();
}

void FastbootAction::tell_serial() {
  if (!serial_untold_) return;
  serial_untold_ = false;
  out_ << "refresh serial_number: "
       << " " << base::console_safe(*opt_.flashSerial) << "\n";
}

void FastbootAction::close() {
  if (!fastboot_device_) return;
  try {
    fastboot_device_->Close();
  } catch (const std::exception&) {
    // An object that never connected, or a device already gone: nothing left to release.
  }
}

void FastbootAction::reset(const InfoCallback& info_cb) {
  close();
  base::DeviceFailureCause cause = base::DeviceFailureCause::Unknown;
  for (int attempt = 0; attempt < RETRY_CONNECT; ++attempt) {
    try {
      refresh_serial(info_cb);
      make_fastboot_device();
      return;
    } catch (const std::exception& failure) {
      // Whatever failed, the device may simply not be back yet. The last known cause is
      // told: later attempts may fail on the walk, which reads no cause of its own.
      const base::DeviceFailureCause this_cause = FailureCause(failure);
      if (this_cause != base::DeviceFailureCause::Unknown) cause = this_cause;
    }
    out_ << "reconnect fastboot device..."
         << "\n"
         << std::flush;
    std::this_thread::sleep_for(RECONNECT_PAUSE);
  }
  throw SessionFailure(RECONNECT_FAILED_TEXT, cause);
}

void FastbootAction::refresh_serial(const InfoCallback& info_cb) {
  if (!fastboot_device_) return;
  const BusWalk walk = WalkBus();  // before the shared serials are lent out: it may throw
  DeviceIdentity identity{opt_.flashSerial, opt_.flashPortPath, std::move(shared_serials_)};
  const FollowDecision decision = FollowDevice(identity, walk);
  shared_serials_ = std::move(identity.shared_serials);
  if (decision.kind != FollowDecision::Kind::NotFound) tell_serial();
  switch (decision.kind) {
    case FollowDecision::Kind::Stay: return;
    case FollowDecision::Kind::Move: move_to(decision.device, info_cb); return;
    case FollowDecision::Kind::AdoptSerial: learn_serial(decision.device.serial); return;
    case FollowDecision::Kind::NotFound:
      if (!decision.reason.empty() && decision.reason != last_refusal_) {
        out_ << base::console_safe(decision.reason) << "\n";
      }
      last_refusal_ = decision.reason;
      throw std::runtime_error(decision.reason.empty() ? "the device is not on the bus" : decision.reason);
  }
}

void FastbootAction::move_to(const SeenDevice& device, const InfoCallback& info_cb) {
  opt_.flashPortPath = device.port_path;
  const std::string speed_text = get_usb_version_by_number(device.speed);
  if (info_cb) info_cb("notification@switch usb speed: " + speed_text);
  out_ << "refresh port path: "
       << " " << base::port_path_list_text(device.port_path) << " "
       << "switch usb speed: "
       << " " << speed_text << "\n";
}

MessageCallback FastbootAction::message_callback(const InfoCallback& info_cb, std::string* result,
                                                 bool cut_at_nul) const {
  return [info_cb, result, cut_at_nul](const FastbootMessage& packet) {
    std::string text = DecodeUtf8(packet.message);
    if (cut_at_nul) text = text.substr(0, text.find('\0'));
    if (result) *result = text;
    if (info_cb) info_cb(text);
    // Before the protocol's own refusal, so that the caller reads the device's words.
    if (packet.header == FAIL) throw std::runtime_error(text);
  };
}

OperationResult FastbootAction::fastboot_flash(const std::string& partition, const std::string& file,
                                               const InfoCallback& info_back, const ProgressCallback& progress_callback,
                                               std::optional<int> gzip_level, std::int64_t timeout_ms) {
  return fastboot_error_handler(
      [&] {
        reset(info_back);
        FlashStrategies strategies(*fastboot_device_, out_, err_, settings_.flash);
        return Bytes(strategies.FlashFromFile(partition, file, 0, message_callback(info_back, nullptr, false),
                                              FractionOf(progress_callback), gzip_level, ToIntMs(timeout_ms)));
      },
      debug_report());
}

OperationResult FastbootAction::fastboot_stage(const std::string& source_file, const ProgressCallback& progress_back,
                                               const InfoCallback& info_back, std::int64_t timeout_ms) {
  return fastboot_error_handler(
      [&] {
        reset(info_back);
        // An absolute source_file replaces the directory.
        const std::filesystem::path path = std::filesystem::path(opt_.flashFilePath) / source_file;
        return OperationResult::bytes(fastboot_device_->Download(path, message_callback(info_back, nullptr, false),
                                                                 FractionOf(progress_back), ToIntMs(timeout_ms)));
      },
      debug_report());
}

std::string FastbootAction::fastboot_oem(const std::string& cmd, std::int64_t timeout_us, const InfoCallback& info_cb) {
  return fastboot_error_handler(
      [&] {
        reset();  // info_cb takes the device's INFO texts alone: a step's patterns may see them
        oem_res_.clear();
        fastboot_device_->Oem(cmd, ToIntMs(timeout_us), info_only_callback(info_cb, &oem_res_));
        return oem_res_;
      },
      debug_report());
}

std::string FastbootAction::fastboot_command(const std::string& command, std::int64_t timeout_ms,
                                             const InfoCallback& info_cb) {
  return fastboot_error_handler(
      [&] {
        reset();
        std::string answer;
        fastboot_device_->Command(command, ToIntMs(timeout_ms), info_only_callback(info_cb, &answer));
        if (LeavesTheBus(command)) wait_until_gone(timeout_ms);
        return answer;
      },
      debug_report());
}

MessageCallback FastbootAction::info_only_callback(const InfoCallback& info_cb, std::string* result) const {
  return [info_cb, result](const FastbootMessage& packet) {
    std::string text = DecodeUtf8(packet.message);
    if (packet.header == INFO_HEADER) {
      if (info_cb) info_cb(text);
      return;
    }
    if (packet.header == FAIL) throw std::runtime_error(text);
    *result = std::move(text);
  };
}

void FastbootAction::wait_until_gone(std::int64_t timeout_ms) {
  close();
  const auto wait = std::min(std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0)), LEAVING_AT_MOST);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    bool present = false;
    try {
      for (const SeenDevice& seen : WalkBus().devices)
        if (seen.port_path == opt_.flashPortPath && seen.serial == opt_.flashSerial.value_or("")) present = true;
    } catch (const std::exception&) {
      // A walk that fails now is the next operation's to report.
      return;
    }
    if (!present || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(GONE_POLL);
  }
}

std::string FastbootAction::fastboot_getvar(const std::string& cmd, const InfoCallback& info_cb,
                                            std::int64_t timeout_ms) {
  return fastboot_error_handler(
      [&] {
        reset(info_cb);
        var_res_.clear();
        fastboot_device_->Getvar(cmd, message_callback(info_cb, &var_res_, true), ToIntMs(timeout_ms));
        return var_res_;
      },
      debug_report());
}

OperationResult FastbootAction::fastboot_continue(const InfoCallback& info_back) {
  return fastboot_error_handler(
      [&] {
        reset(info_back);
        return OperationResult::bytes(fastboot_device_->Continue());
      },
      debug_report());
}

OperationResult FastbootAction::fastboot_reboot() {
  return fastboot_error_handler(
      [&] {
        if (!fastboot_device_) throw NotConnectedError();
        return OperationResult::bytes(fastboot_device_->Reboot());
      },
      debug_report());
}

}  // namespace orvek::fastboot
