// The guard around every device operation of the session: turns every failure below into one
// plain failure with a short message, which is what the recipe actions show, record and retry
// on.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "base/exceptions.h"
#include "fastboot/fastbooterrors.h"

namespace orvek::fastboot {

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

// Where the guard describes a failure it did not expect (the job's "--debug"): a header line
// on `out` and the failure's type and text on `err`. A report made with no streams is off.
// The name of `type` as the source writes it ("std::runtime_error"), or the compiler's
// name when it cannot be demangled.
std::string ReadableTypeName(const std::type_info& type);

class DebugReport {
 public:
  DebugReport() = default;
  // Borrows both streams, which must outlive the report.
  DebugReport(std::ostream& out, std::ostream& err) : out_(&out), err_(&err) {}

  // Writes "\ndebug info: \n" to `out` and "Failure of type <type>: <text>\n" to `err` (the
  // type as the source names it, "std::runtime_error"),
  // flushing each; nothing when off.
  void Write(const std::exception& failure) const;

 private:
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// The message the caller gets for `failure` ("Fastboot reported failure",
// "Fastboot Exception <text>", ...).
std::string GuardMessage(const std::exception& failure);

// Runs `operation` and returns its result. Throws SessionFailure with GuardMessage and
// FailureCause of whatever `operation` threw (the original failure is not attached); a
// failure that is not one of the wire protocol's own is described on `debug` first.
template <typename Operation>
auto fastboot_error_handler(Operation&& operation, const DebugReport& debug = {}) -> decltype(operation()) {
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
    debug.Write(failure);
    message = GuardMessage(failure);
    cause = FailureCause(failure);
  }
  throw SessionFailure(message, cause);
}

}  // namespace orvek::fastboot
