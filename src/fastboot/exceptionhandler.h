// The guard around every device operation of the session: answers at once in simulation
// mode, and turns every failure below into one plain failure with a short message, which is
// what the recipe actions show, record and retry on.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/exceptions.h"
#include "driver/config.h"
#include "fastboot/fastbooterrors.h"

namespace orvek::fastboot {

inline constexpr const char* SIMULATED_RESULT = "simulate-execute";
inline constexpr std::chrono::milliseconds SIMULATED_DELAY{500};

// What the guard and the reconnection throw: the session's message, with the cause of the
// failure below it when that layer could tell one.
class SessionFailure : public std::runtime_error {
 public:
  SessionFailure(const std::string& message, base::DeviceFailureCause cause)
      : std::runtime_error(message), cause_(cause) {}

  base::DeviceFailureCause cause() const { return cause_; }

 private:
  base::DeviceFailureCause cause_;
};

// The cause of `failure`: AccessDenied for a device that libusb could not open for lack of
// permission, the cause a SessionFailure carries, else Unknown.
base::DeviceFailureCause FailureCause(const std::exception& failure);

// Prints the debug lines for an unexpected failure when the debug switch is on.
void ReportDebugFailure(const std::exception& failure);

// The message the caller gets for `failure` ("Fastboot reported failure",
// "Fastboot Exception <text>", ...).
std::string GuardMessage(const std::exception& failure);

// Runs `operation` and returns its result; in simulation mode waits SIMULATED_DELAY and
// returns `simulated` instead, without calling it. Throws SessionFailure with GuardMessage
// and FailureCause of whatever `operation` threw (the original failure is not attached).
template <typename Result, typename Operation>
Result fastboot_error_handler(Operation&& operation, Result simulated) {
  if (driver::settings.simulate) {
    std::this_thread::sleep_for(SIMULATED_DELAY);
    return simulated;
  }
  std::string message;
  base::DeviceFailureCause cause = base::DeviceFailureCause::Unknown;
  try {
    return operation();
  } catch (const FastbootTransferError& failure) {
    message = GuardMessage(failure);
  } catch (const FastbootStateMismatch& failure) {
    message = GuardMessage(failure);
  } catch (const FastbootRemoteFailure& failure) {
    message = GuardMessage(failure);
  } catch (const std::exception& failure) {
    ReportDebugFailure(failure);
    message = GuardMessage(failure);
    cause = FailureCause(failure);
  }
  throw SessionFailure(message, cause);
}

}  // namespace orvek::fastboot
