// The few pieces of JSON that the device list writes, in its exact form: every character
// outside ASCII as a \u escape, so the document is plain ASCII whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace orvek::usb {

// `text` (UTF-8) as a JSON string, quotes included: \" \\ \b \f \n \r \t, other control
// characters and every code point past ASCII as \u with four lower-case hex digits, code
// points past U+FFFF as a surrogate pair. A byte that is not part of valid UTF-8 is written
// as \ufffd.
std::string JsonString(std::string_view text);

}  // namespace orvek::usb
