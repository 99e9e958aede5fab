// The transport's diagnostic channel (base/diaglog.h).
#pragma once

#include "base/diaglog.h"

namespace orvek::usb {

inline constexpr base::DiagnosticChannel ANDROID_USB_LOG{"android_usb"};

}  // namespace orvek::usb
