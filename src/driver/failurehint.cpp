#include "driver/failurehint.h"

#include "driver/exceptions.h"

namespace orvek::driver {

void explain_failure(const std::exception& failure, std::ostream& err) {
  const auto* init = dynamic_cast<const FastbootDeviceInitException*>(&failure);
  if (init && init->cause() == DeviceFailureCause::AccessDenied) {
    err << ACCESS_DENIED_LINE << "\n" << std::flush;
  }
}

}  // namespace orvek::driver
