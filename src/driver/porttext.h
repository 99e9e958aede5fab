// The port text of the command line ("1-2-4") and the port path it names.
#pragma once

#include <optional>
#include <string_view>

#include "usb/portpath.h"

namespace orvek::driver {

// The numbers of `text` split at every "-", in order ("1-4-2" gives 1, 4, 2), or nothing
// when `text` is not whole decimal numbers joined by "-" (an empty text, an empty piece,
// a sign, a letter, a number past the int range).
std::optional<usb::PortPath> parse_port_text(std::string_view text);

}  // namespace orvek::driver
