// The device session names the speed texts as its own; they live with the transport, which
// the device listing (below the session) shares them with.
#pragma once

#include "usb/usbspeed.h"

namespace orvek::fastboot {

using usb::get_usb_version_by_number;

}  // namespace orvek::fastboot
