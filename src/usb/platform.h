// What differs between the systems the transport runs on.
#pragma once

namespace orvek::usb {

#ifdef _WIN32
// Windows has no kernel drivers to detach through libusb.
inline constexpr bool DETACH_KERNEL_DRIVER = false;
#else
inline constexpr bool DETACH_KERNEL_DRIVER = true;
#endif

}  // namespace orvek::usb
