#include "fastboot/simulatedsession.h"

#include <thread>

namespace orvek::fastboot {

// The function must not be empty: calling an empty one in Answer() throws std::bad_function_call.
SimulatedSession::SimulatedSession(Wait wait) : wait_(std::move(wait)) {}

void SimulatedSession::SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

OperationResult SimulatedSession::Answer() {
  wait_(SIMULATED_DELAY);
  return OperationResult::text(SIMULATED_RESULT);
}

OperationResult SimulatedSession::fastboot_flash(const std::string&, const std::string&, const InfoCallback&,
                                                 const ProgressCallback&, std::optional<int>, std::int64_t) {
  return Answer();
}

OperationResult SimulatedSession::fastboot_stage(const std::string&, const ProgressCallback&, const InfoCallback&,
                                                 std::int64_t) {
  return Answer();
}

std::string SimulatedSession::fastboot_oem(const std::string&, std::int64_t, const InfoCallback&) {
  // The return type is a plain string, so only the text of the result is passed on.
  return Answer().value;
}

std::string SimulatedSession::fastboot_getvar(const std::string&, const InfoCallback&, std::int64_t) {
  return Answer().value;
}

std::string SimulatedSession::fastboot_command(const std::string&, std::int64_t, const InfoCallback&) {
  return Answer().value;
}

OperationResult SimulatedSession::fastboot_continue(const InfoCallback&) { return Answer(); }

OperationResult SimulatedSession::fastboot_reboot() { return Answer(); }

}  // namespace orvek::fastboot
