// Device texts are UTF-8; a payload that is not is refused rather than shown garbled.
#pragma once

#include <string>

namespace orvek::fastboot {

// Returns `bytes` unchanged when they are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Throws std::runtime_error naming the first bad byte and its
// position otherwise.
std::string DecodeUtf8(const std::string& bytes);

// `bytes` with every byte that does not begin a well-formed sequence replaced by U+FFFD: for
// the INFO lines of an oem or command step, which are shown and matched, and whose odd bytes
// do not make the device's answer a failure.
std::string DecodeUtf8Replacing(const std::string& bytes);

}  // namespace orvek::fastboot
