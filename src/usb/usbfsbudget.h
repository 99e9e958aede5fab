// The host's budget for USB transfers in flight. On Linux every process's transfers share one
// limit, the usbcore module's `usbfs_memory_mb`; a transfer that does not fit is refused with
// LIBUSB_ERROR_NO_MEM before anything is sent.
#pragma once

#include <optional>
#include <string>

namespace orvek::usb {

inline constexpr const char* USBFS_MEMORY_PARAMETER = "/sys/module/usbcore/parameters/usbfs_memory_mb";

// The limit in MB as the system reports it now; absent where there is none to read (another
// system, or a kernel without the parameter). `path` is for tests.
std::optional<long> UsbfsMemoryLimitMb(const std::string& path = USBFS_MEMORY_PARAMETER);

}  // namespace orvek::usb
