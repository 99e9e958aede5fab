// The device session as the layers above see it: the recipe actions, the single-command mode
// and the flash job talk to the device only through this interface, so that they can be
// tested against a recording session. FastbootAction is the one that talks to a device,
// SimulatedSession the one of a simulated job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvek::fastboot {

using InfoCallback = std::function<void(const std::string& text)>;
// Receives the fraction done, from 0 to 1.
using ProgressCallback = std::function<void(double fraction)>;

// What an operation gives back: nothing, a text, or the raw bytes of the device's payloads.
struct OperationResult {
  enum class Kind { None, Text, Bytes };
  Kind kind = Kind::None;
  std::string value;

  static OperationResult none() { return {}; }
  static OperationResult text(std::string t) { return {Kind::Text, std::move(t)}; }
  static OperationResult bytes(std::string b) { return {Kind::Bytes, std::move(b)}; }
};

// Every operation below throws std::runtime_error with one of the session's short messages
// ("Fastboot reported failure", "Fastboot Exception ..." and so on) when it fails.
// Time limits are in milliseconds; 0 means no limit. Empty callbacks are allowed.
class DeviceSession {
 public:
  virtual ~DeviceSession() = default;

  // `file` is used unchanged (not joined to the flash directory).
  virtual OperationResult fastboot_flash(const std::string& partition, const std::string& file,
                                         const InfoCallback& info_back, const ProgressCallback& progress_callback,
                                         std::optional<int> gzip_level, std::int64_t timeout_ms) = 0;
  // `source_file` is looked up in the flash directory unless it is absolute.
  virtual OperationResult fastboot_stage(const std::string& source_file, const ProgressCallback& progress_back,
                                         const InfoCallback& info_back, std::int64_t timeout_ms) = 0;
  // Returns the text of the final OKAY; the text of each INFO packet before it goes to
  // `info_cb` as it arrives.
  virtual std::string fastboot_oem(const std::string& cmd, std::int64_t timeout_us, const InfoCallback& info_cb) = 0;
  // Sends `command` exactly as written ("set_active:a", "flashing lock", "reboot-bootloader")
  // and returns the text of the final OKAY; INFO texts go to `info_cb` as for fastboot_oem.
  // After a command that makes the device leave the bus (see LeavesTheBus), waits up to
  // `timeout_ms` for it to be gone, so that the next operation finds it where it comes back.
  virtual std::string fastboot_command(const std::string& command, std::int64_t timeout_ms,
                                       const InfoCallback& info_cb) = 0;
  // Returns the text of the final OKAY, cut at its first NUL.
  virtual std::string fastboot_getvar(const std::string& cmd, const InfoCallback& info_cb, std::int64_t timeout_ms) = 0;
  virtual OperationResult fastboot_continue(const InfoCallback& info_back) = 0;
  virtual OperationResult fastboot_reboot() = 0;
  // Closes the connection, if any; never throws.
  virtual void close() = 0;
};

}  // namespace orvek::fastboot
