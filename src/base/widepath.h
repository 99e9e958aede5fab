// UTF-8 and the UTF-16 of Windows' wide calls; used by the Windows sources only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvek::base {

// `text` (UTF-8) as UTF-16; an invalid sequence becomes U+FFFD.
std::wstring utf16_of(std::string_view text);
// `text` (UTF-16) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(std::wstring_view text);

// The UTF-16 name of `path` for Windows' wide calls. MinGW's std::filesystem::path widens
// a narrow text byte by byte, while this system's texts are UTF-8: a path made from one
// (its units all below 256 and together well-formed UTF-8) is decoded as UTF-8; any other
// (made from wide text, as a directory listing makes it) is taken as it is.
std::wstring wide_path(const std::filesystem::path& path);

}  // namespace orvek::base
