// JSON strings as the system writes them (the device list, the dump): plain ASCII whatever
// the locale.
#pragma once

#include <string>
#include <string_view>

namespace orvek::base {

// `text` (UTF-8) as a JSON string, quotes included: \" \\ \b \f \n \r \t, other control
// characters and every code point past ASCII as \u with four lower-case hex digits, code
// points past U+FFFF as a surrogate pair. A byte that does not begin a well-formed UTF-8
// sequence is written as \ufffd and the next byte is read afresh.
std::string json_string(std::string_view text);

}  // namespace orvek::base
