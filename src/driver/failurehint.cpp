#include "driver/failurehint.h"

#include "base/exceptions.h"
#include "fastboot/exceptionhandler.h"
#include "usb/androidinterfaces.h"

namespace orvek::driver {

namespace {

// An init exception carries its own cause; other failures are classified by the fastboot layer.
base::DeviceFailureCause CauseOf(const std::exception& failure) {
  if (const auto* init = dynamic_cast<const base::FastbootDeviceInitException*>(&failure)) return init->cause();
  return fastboot::FailureCause(failure);
}

}  // namespace

std::vector<std::string> fastboot_port_texts() {
  std::vector<std::string> ports;
  try {
    for (const usb::UsbHandle& handle : usb::ListFastbootHandles())
      ports.push_back(base::port_path_text(handle.port_path()));
  } catch (const std::exception&) {
    // A bus that cannot be listed has nothing to show.
  }
  return ports;
}

void explain_failure(const std::exception& failure, std::ostream& err, const base::PortPath& port,
                     const std::function<std::vector<std::string>()>& fastboot_ports) {
  const base::DeviceFailureCause cause = CauseOf(failure);
  if (!port.empty() && cause == base::DeviceFailureCause::Busy) {
    err << "orvek-flasher: the device at port " << base::port_path_text(port)
        << " is held by another program (LIBUSB_ERROR_BUSY): another flash job, a fastboot or adb tool, or a "
           "kernel driver has claimed its interface; end that program, or wait for it, then start the job again\n"
        << std::flush;
    return;
  }
  if (!port.empty() && cause == base::DeviceFailureCause::NotFound) {
    const std::vector<std::string> ports = fastboot_ports ? fastboot_ports() : std::vector<std::string>{};
    std::string where = "there is no fastboot device on the bus";
    if (!ports.empty()) {
      where = ports.size() == 1 ? "the fastboot device is at port " : "fastboot devices are at ports ";
      for (std::size_t i = 0; i < ports.size(); ++i) where += (i ? ", " : "") + ports[i];
    }
    err << "orvek-flasher: no fastboot device at port " << base::port_path_text(port) << "; " << where << "\n"
        << std::flush;
    return;
  }
  const char* line = cause == base::DeviceFailureCause::AccessDenied   ? ACCESS_DENIED_LINE
                     : cause == base::DeviceFailureCause::NotSupported ? NOT_SUPPORTED_LINE
                                                                       : "";
  if (*line != '\0') err << line << "\n" << std::flush;
}

}  // namespace orvek::driver
