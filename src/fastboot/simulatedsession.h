// The device session of a simulated job ("--simulate"): every operation answers after a short
// wait, as if the device had done it, and nothing touches the bus.
#pragma once

#include <chrono>
#include <functional>

#include "fastboot/devicesession.h"

namespace orvek::fastboot {

inline constexpr const char* SIMULATED_RESULT = "simulate-execute";
inline constexpr std::chrono::milliseconds SIMULATED_DELAY{500};

class SimulatedSession final : public DeviceSession {
 public:
  // Waits for the given time; the real one sleeps, tests record.
  using Wait = std::function<void(std::chrono::milliseconds)>;

  // No I/O.
  explicit SimulatedSession(Wait wait = SleepFor);

  // Each waits SIMULATED_DELAY and answers SIMULATED_RESULT (as a text); none calls its
  // callbacks or throws.
  OperationResult fastboot_flash(const std::string& partition, const std::string& file, const InfoCallback& info_back,
                                 const ProgressCallback& progress_callback, std::optional<int> gzip_level,
                                 std::int64_t timeout_ms) override;
  OperationResult fastboot_stage(const std::string& source_file, const ProgressCallback& progress_back,
                                 const InfoCallback& info_back, std::int64_t timeout_ms) override;
  std::string fastboot_oem(const std::string& cmd, std::int64_t timeout_us, const InfoCallback& info_cb) override;
  std::string fastboot_getvar(const std::string& cmd, const InfoCallback& info_cb, std::int64_t timeout_ms) override;
  std::string fastboot_command(const std::string& command, std::int64_t timeout_ms,
                               const InfoCallback& info_cb) override;
  OperationResult fastboot_continue(const InfoCallback& info_back) override;
  OperationResult fastboot_reboot() override;
  // Nothing to close.
  void close() override {}

 private:
  static void SleepFor(std::chrono::milliseconds duration);
  OperationResult Answer();

  Wait wait_;
};

}  // namespace orvek::fastboot
