#include "fastboot/exceptionhandler.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace orvek::fastboot {

std::string ReadableTypeName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void DebugReport::Write(const std::exception& failure) const {
  if (!out_ || !err_) return;
  *out_ << "\ndebug info: \n" << std::flush;
  *err_ << "Failure of type " << ReadableTypeName(typeid(failure)) << ": " << failure.what() << "\n" << std::flush;
}

base::DeviceFailureCause FailureCause(const std::exception& failure) {
  if (const auto* usb_error = dynamic_cast<const usb::LibusbError*>(&failure)) {
    switch (usb_error->code()) {
      case usb::LibusbErrorCode::Access: return base::DeviceFailureCause::AccessDenied;
      case usb::LibusbErrorCode::NotSupported: return base::DeviceFailureCause::NotSupported;
      case usb::LibusbErrorCode::Busy: return base::DeviceFailureCause::Busy;
      default: return base::DeviceFailureCause::Unknown;
    }
  }
  if (dynamic_cast<const usb::DeviceNotFoundError*>(&failure)) return base::DeviceFailureCause::NotFound;
  if (const auto* session = dynamic_cast<const SessionFailure*>(&failure)) return session->cause();
  return base::DeviceFailureCause::Unknown;
}

std::string GuardMessage(const std::exception& failure) {
  if (dynamic_cast<const FastbootTransferError*>(&failure)) {
    return "Fastboot can't handle this amount of data";
  }
  if (dynamic_cast<const FastbootStateMismatch*>(&failure)) {
    return "Fastboot responded with the wrong packet type";
  }
  if (dynamic_cast<const FastbootRemoteFailure*>(&failure)) return "Fastboot reported failure";
  // The failure's own text survives only here: "timeout" becomes "Fastboot Exception timeout".
  return std::string("Fastboot Exception ") + failure.what();
}

}  // namespace orvek::fastboot
