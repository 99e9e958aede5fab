#include "fastboot/fastbootaction.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "base/consoletext.h"
#include "base/exceptions.h"
#include "base/pathtext.h"
#include "fastboot/deviceidentity.h"
#include "fastboot/exceptionhandler.h"
#include "fastboot/fastbooterrors.h"
#include "fastboot/unreadablehint.h"
#include "fastboot/usbspeed.h"
#include "fastboot/utf8text.h"
#include "usb/androidinterfaces.h"
#include "usb/usberror.h"
#include "usb/usbfsbudget.h"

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

// Clamps instead of wrapping: -5 becomes 0, and 3000000000 becomes 2147483647 where int has 32
// bits.
int ToIntMs(std::int64_t timeout_ms) {
  return static_cast<int>(std::clamp<std::int64_t>(timeout_ms, 0, std::numeric_limits<int>::max()));
}

// Gives a null callback for an empty one, so the layer below never gets a wrapper around nothing.
// 50 of 200 bytes is reported as 0.25.
TransferProgressCallback FractionOf(const ProgressCallback& progress) {
  if (!progress) return nullptr;
  return [progress](std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;  // nothing to tell of an empty transfer
    progress(static_cast<double>(done) / static_cast<double>(total));
  };
}

// An absent payload and an empty one stay distinct: the first gives None, the second Bytes with an
// empty value.
OperationResult Bytes(std::optional<std::string> payloads) {
  return payloads ? OperationResult::bytes(std::move(*payloads)) : OperationResult::none();
}

// The device's "FAIL" to a command: it answered, so it waits for the next command.
class DeviceRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool IsDeviceRefusal(const std::exception& failure) {
  return dynamic_cast<const DeviceRefusal*>(&failure) || dynamic_cast<const FastbootRemoteFailure*>(&failure);
}

// Fastboot devices, then ADB devices (whose serials only count as carriers). An ADB device
// whose serial cannot be read is left out: it is not followed either way.
BusWalk WalkBus() {
  BusWalk walk;
  for (const usb::UsbHandle& handle : usb::ListFastbootHandles()) {
    try {
      walk.devices.push_back({handle.serial_number(), handle.port_path(), handle.device().Speed()});
    } catch (const usb::LibusbError& error) {
      walk.unreadable.push_back(handle.port_path());
      walk.unreadable_errors.push_back(static_cast<int>(error.code()));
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

class UsbSessionBus final : public SessionBus {
 public:
  BusWalk Walk() override { return WalkBus(); }
  void Connect(FastbootCommands& device, const base::PortPath& port_path, const std::string& serial) override {
    device.ConnectDevice(port_path, serial);
  }
  void Pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::optional<long> UsbMemoryLimitMb() override { return usb::UsbfsMemoryLimitMb(); }
};

}  // namespace

std::unique_ptr<SessionBus> MakeUsbSessionBus() { return std::make_unique<UsbSessionBus>(); }

FastbootAction::FastbootAction(FastbootOpt options, std::ostream& out, std::ostream& err, SessionSettings settings,
                               std::unique_ptr<SessionBus> bus)
    : opt_(std::move(options)),
      bus_(bus ? std::move(bus) : MakeUsbSessionBus()),
      out_(out),
      err_(err),
      settings_(settings) {}

DebugReport FastbootAction::debug_report() const { return settings_.debug ? DebugReport(out_, err_) : DebugReport(); }

FastbootAction& FastbootAction::build() {
  try {
    make_fastboot_device();
  } catch (const usb::LibusbError& failure) {
    // A time-out here is the device's silence on its control endpoint, which answers even a
    // device busy with a download: say where it fell silent.
    std::string text = failure.what();
    if (failure.code() == usb::LibusbErrorCode::Timeout) {
      text = "no answer from the device at port " + base::port_path_list_text(opt_.flashPortPath) +
             " while opening it and reading its serial: " + text;
    }
    throw base::FastbootDeviceInitException(text, FailureCause(failure));
  } catch (const std::exception& failure) {
    throw base::FastbootDeviceInitException(failure.what(), FailureCause(failure));
  }
  return *this;
}

void FastbootAction::make_fastboot_device() {
  fastboot_device_ = std::make_unique<FastbootCommands>();
  bus_->Connect(*fastboot_device_, opt_.flashPortPath, opt_.flashSerial.value_or(""));
  fastboot_device_->set_command_observer([this](std::string_view command) { last_command_ = command; });
  fastboot_device_->set_write_budget({[this](std::size_t refused) { tell_memory_refusal(refused); },
                                      [this](std::chrono::milliseconds duration) { bus_->Pause(duration); }});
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

// Used for an adopted serial, which is announced at once, unlike the one learned at the first
// connection.
void FastbootAction::learn_serial(const std::string& serial) {
  opt_.flashSerial = serial;
  serial_untold_ = true;
  tell_serial();
}

void FastbootAction::tell_serial() {
  if (!serial_untold_) return;
  // Cleared before printing, so a serial is told once however many walks follow.
  serial_untold_ = false;
  out_ << "refresh serial_number: "
       << " " << base::console_safe(*opt_.flashSerial) << "\n";
}

void FastbootAction::tell_memory_refusal(std::size_t refused) {
  if (memory_refusal_told_) return;
  memory_refusal_told_ = true;
  const std::optional<long> limit = bus_->UsbMemoryLimitMb();
  out_ << "The host has no USB memory left for a write of " << refused
       << " bytes (LIBUSB_ERROR_NO_MEM): all USB transfers of this host share the limit usbcore.usbfs_memory_mb, "
       << (limit ? "now " + std::to_string(*limit) + " MB" : std::string("unreadable here"))
       << "; writing in smaller pieces (raise the limit as the README's bench section says)\n"
       << std::flush;
}

void FastbootAction::close_connection() {
  if (!fastboot_device_) return;
  try {
    fastboot_device_->Close();
  } catch (const std::exception&) {
    // An object that never connected, or a device already gone: nothing left to release.
  }
}

void FastbootAction::close() {
  if (unsettled_ && fastboot_device_) {
    // The job ends here: the connection of the failed exchange resets the device, once, so
    // that the next job finds it knowing nothing of this one (silently: the job's report is
    // out already). A device gone or coming back as a new one has forgotten all the same.
    try {
      fastboot_device_->ResetDevice();
    } catch (const std::exception&) {
    }
    unsettled_.reset();
  }
  close_connection();
}

void FastbootAction::reset(const InfoCallback& info_cb) {
  // A device left unknown that did not come back within the following rules is gone for
  // this job: the attempts after that fail at once, saying so.
  if (lost_) throw SessionFailure(lost_->first, lost_->second);
  close_connection();
  try {
    connect_with_retries(info_cb);
  } catch (const SessionFailure& failure) {
    if (!unsettled_) throw;
    lost_.emplace("not retried: the device could not be found after \"" + *unsettled_ + "\" (" + failure.what() +
                      "), so nothing more is sent to it",
                  failure.cause());
    throw SessionFailure(lost_->first, lost_->second);
  }
  if (unsettled_ || !reset_once_) bring_back(info_cb);
}

void FastbootAction::bring_back(const InfoCallback& info_cb) {
  // The first operation resets the device whatever: an earlier program may have left it
  // anywhere (a job killed in the middle of a download, another tool). Silently, and a
  // device that cannot be reset then is taken as it is.
  const bool first = !reset_once_;
  reset_once_ = true;
  if (unsettled_) {
    const std::string note = "reset fastboot device after: " + *unsettled_;
    out_ << base::console_safe(note) << "\n" << std::flush;
    if (info_cb) info_cb(note);  // the job's feedback carries the same text
  }
  try {
    fastboot_device_->ResetDevice();
  } catch (const std::exception& failure) {
    if (first && !unsettled_) return;
    close_connection();
    throw SessionFailure("not retried: the device could not be reset after \"" + *unsettled_ + "\" (" + failure.what() +
                             "), so nothing more is sent to it",
                         FailureCause(failure));
  }
  unsettled_.reset();
  last_command_.clear();
  close_connection();
  // A serial learned by the first connection is told at the first walk that the job sees,
  // not at this one, which is the session's own.
  const bool untold = std::exchange(serial_untold_, false);
  connect_with_retries(info_cb);
  serial_untold_ = untold;
}

void FastbootAction::end_open_series(const std::optional<std::string>& partition) {
  // The device continues a partition's series of offset-less pieces at its next flash when
  // nothing but downloads came between; a reset ends the series (README: "What a job relies
  // on from the device"). Whatever step sends the flash, the first piece must land at 0.
  constexpr std::string_view FLASH = "flash:";
  if (unsettled_ || last_command_.rfind(FLASH, 0) != 0) return;
  const std::string flashed = last_command_.substr(FLASH.size());
  if (partition && *partition != flashed) return;
  unsettled_ = "the flash of " + flashed + " before this one, whose pieces the device would continue";
}

template <typename Body>
auto FastbootAction::exchange(bool moves_data, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& failure) {
    // A simple command the device refused leaves it waiting for the next one; anything else
    // (no answer, a failed transfer, a piece of a flash refused) leaves it where nobody knows.
    if (moves_data || !IsDeviceRefusal(failure)) {
      if (!unsettled_) unsettled_ = failure.what();
    }
    throw;
  }
}

void FastbootAction::connect_with_retries(const InfoCallback& info_cb) {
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
    bus_->Pause(RECONNECT_PAUSE);
  }
  throw SessionFailure(RECONNECT_FAILED_TEXT, cause);
}

void FastbootAction::refresh_serial(const InfoCallback& info_cb) {
  if (!fastboot_device_) return;
  const BusWalk walk = bus_->Walk();  // before the shared serials are lent out: it may throw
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
        // Why, and what it costs, for the person at the terminal: another device, not this
        // one, keeps the job from its device. A device at the job's own port that cannot be
        // opened has its own hint, from where the opening failed.
        for (std::size_t i = 0; i < walk.unreadable.size(); ++i) {
          if (walk.unreadable[i] == opt_.flashPortPath) continue;
          const int error = i < walk.unreadable_errors.size() ? walk.unreadable_errors[i] : 0;
          err_ << UnreadableDeviceHint(walk.unreadable[i], error) << "\n" << std::flush;
        }
      }
      last_refusal_ = decision.reason;
      throw std::runtime_error(decision.reason.empty() ? "the device is not on the bus" : decision.reason);
  }
}

// Changes the port in the options and reports it; the connection itself is opened by the
// make_fastboot_device call that follows in reset.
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
    if (packet.header == FAIL) throw DeviceRefusal(text);
  };
}

OperationResult FastbootAction::fastboot_flash(const std::string& partition, const std::string& file,
                                               const InfoCallback& info_back, const ProgressCallback& progress_callback,
                                               std::optional<int> gzip_level, std::int64_t timeout_ms) {
  return fastboot_error_handler(
      [&] {
        end_open_series(partition);
        reset(info_back);
        OperationResult result = exchange(true, [&] {
          FlashStrategies strategies(*fastboot_device_, out_, err_, settings_.flash);
          return Bytes(strategies.FlashFromFile(partition, base::path_from_utf8(file), 0,
                                                message_callback(info_back, nullptr, false),
                                                FractionOf(progress_callback), gzip_level, ToIntMs(timeout_ms)));
        });
        return result;
      },
      debug_report());
}

OperationResult FastbootAction::fastboot_stage(const std::string& source_file, const ProgressCallback& progress_back,
                                               const InfoCallback& info_back, std::int64_t timeout_ms) {
  return fastboot_error_handler(
      [&] {
        end_open_series(std::nullopt);
        reset(info_back);
        // An absolute source_file replaces the directory.
        const std::filesystem::path path = base::path_from_utf8(opt_.flashFilePath) / base::path_from_utf8(source_file);
        return exchange(true, [&] {
          return OperationResult::bytes(fastboot_device_->Download(path, message_callback(info_back, nullptr, false),
                                                                   FractionOf(progress_back), ToIntMs(timeout_ms)));
        });
      },
      debug_report());
}

std::string FastbootAction::fastboot_oem(const std::string& cmd, std::int64_t timeout_us, const InfoCallback& info_cb) {
  return fastboot_error_handler(
      [&] {
        reset();  // info_cb takes the device's INFO texts alone: a step's patterns may see them
        oem_res_.clear();
        return exchange(false, [&] {
          fastboot_device_->Oem(cmd, ToIntMs(timeout_us), info_only_callback(info_cb, &oem_res_));
          return oem_res_;
        });
      },
      debug_report());
}

std::string FastbootAction::fastboot_command(const std::string& command, std::int64_t timeout_ms,
                                             const InfoCallback& info_cb) {
  return fastboot_error_handler(
      [&] {
        constexpr std::string_view FLASH = "flash:";
        constexpr std::string_view DOWNLOAD = "download:";
        if (command.rfind(FLASH, 0) == 0) end_open_series(command.substr(FLASH.size()));
        if (command.rfind(DOWNLOAD, 0) == 0) end_open_series(std::nullopt);
        reset();
        std::string answer;
        // As an oem or getvar exchange: a command that got no answer leaves the device where
        // nobody knows (its late answer would be read as the next command's), so it is reset
        // before the next operation, a retry included, and at the job's end.
        exchange(false, [&] {
          fastboot_device_->Command(command, ToIntMs(timeout_ms), info_only_callback(info_cb, &answer));
        });
        if (LeavesTheBus(command)) wait_until_gone(timeout_ms);
        return answer;
      },
      debug_report());
}

MessageCallback FastbootAction::info_only_callback(const InfoCallback& info_cb, std::string* result) const {
  return [info_cb, result](const FastbootMessage& packet) {
    if (packet.header == INFO_HEADER) {
      // A line the device prints along the way: odd bytes are shown replaced, and do not
      // fail an answer that is OKAY.
      if (info_cb) info_cb(DecodeUtf8Replacing(packet.message));
      return;
    }
    std::string text = DecodeUtf8(packet.message);
    // The device's own refusal: it answered and waits for the next command, in a known state.
    if (packet.header == FAIL) throw DeviceRefusal(text);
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
        return exchange(false, [&] {
          fastboot_device_->Getvar(cmd, message_callback(info_cb, &var_res_, true), ToIntMs(timeout_ms));
          return var_res_;
        });
      },
      debug_report());
}

OperationResult FastbootAction::fastboot_continue(const InfoCallback& info_back) {
  return fastboot_error_handler(
      [&] {
        reset(info_back);
        return exchange(false, [&] { return OperationResult::bytes(fastboot_device_->Continue()); });
      },
      debug_report());
}

OperationResult FastbootAction::fastboot_reboot() {
  return fastboot_error_handler(
      [&] {
        if (!fastboot_device_) throw NotConnectedError();
        return exchange(false, [&] { return OperationResult::bytes(fastboot_device_->Reboot()); });
      },
      debug_report());
}

}  // namespace orvek::fastboot
