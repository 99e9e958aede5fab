#include "driver/failurehint.h"

#include "base/exceptions.h"
#include "fastboot/exceptionhandler.h"

namespace orvek::driver {

namespace {

base::DeviceFailureCause CauseOf(const std::exception& failure) {
  if (const auto* init = dynamic_cast<const base::FastbootDeviceInitException*>(&failure)) return init->cause();
  return fastboot::FailureCause(failure);
}

}  // namespace

void explain_failure(const std::exception& failure, std::ostream& err) {
  const base::DeviceFailureCause cause = CauseOf(failure);
  const char* line = cause == base::DeviceFailureCause::AccessDenied   ? ACCESS_DENIED_LINE
                     : cause == base::DeviceFailureCause::NotSupported ? NOT_SUPPORTED_LINE
                                                                       : "";
  if (*line != '\0') err << line << "\n" << std::flush;
}

}  // namespace orvek::driver
