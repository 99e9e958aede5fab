// The guard around every device operation of the session: answers at once in simulation
// mode, and turns every failure below into one plain failure with a short message, which is
// what the recipe actions show, record and retry on.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver/config.h"
#include "fastboot/fastbooterrors.h"

namespace orvek::fastboot {

inline constexpr const char* SIMULATED_RESULT = "simulate-execute";
inline constexpr std::chrono::milliseconds SIMULATED_DELAY{500};

// Prints the debug lines for an unexpected failure when the debug switch is on.
void ReportDebugFailure(const std::exception& failure);

// The message the caller gets for `failure` ("Fastboot reported failure",
// "Fastboot Exception <text>", ...).
std::string GuardMessage(const std::exception& failure);

// Runs `operation` and returns its result; in simulation mode waits SIMULATED_DELAY and
// returns `simulated` instead, without calling it. Throws std::runtime_error with
// GuardMessage of whatever `operation` threw (the original failure is not attached).
template <typename Result, typename Operation>
Result fastboot_error_handler(Operation&& operation, Result simulated) {
  if (driver::settings.simulate) {
    std::this_thread::sleep_for(SIMULATED_DELAY);
    return simulated;
  }
  std::string message;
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
  }
  throw std::runtime_error(message);
}

}  // namespace orvek::fastboot
