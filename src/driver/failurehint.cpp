#include "driver/failurehint.h"

#include "driver/exceptions.h"
#include "fastboot/exceptionhandler.h"

namespace orvek::driver {

namespace {

DeviceFailureCause CauseOf(const std::exception& failure) {
  if (const auto* init = dynamic_cast<const FastbootDeviceInitException*>(&failure)) return init->cause();
  return fastboot::FailureCause(failure);
}

}  // namespace

void explain_failure(const std::exception& failure, std::ostream& err) {
  if (CauseOf(failure) == DeviceFailureCause::AccessDenied) {
    err << ACCESS_DENIED_LINE << "\n" << std::flush;
  }
}

}  // namespace orvek::driver
