/*
 * Looks up the cause of a failure and prints advice when it is denied access; other causes print
 * nothing.
 */
#include "driver/failurehint.h"

#include "base/exceptions.h"
#include "fastboot/exceptionhandler.h"

namespace orvek::driver {

namespace {

// An init exception carries its own cause; other failures are classified by the fastboot layer.
base::DeviceFailureCause CauseOf(const std::exception& failure) {
  if (const auto* init = dynamic_cast<const base::FastbootDeviceInitException*>(&failure)) return init->cause();
  return fastboot::FailureCause(failure);
}

}  // namespace

void explain_failure(const std::exception& failure, std::ostream& err) {
  if (CauseOf(failure) == base::DeviceFailureCause::AccessDenied) {
    err << ACCESS_DENIED_LINE << "\n" << std::flush;
  }
}

}  // namespace orvek::driver
