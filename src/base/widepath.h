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

// The UTF-16 name of `path` for Windows' wide calls: its native text. A path made from a
// UTF-8 text must have been made by path_from_utf8 (base/pathtext.h); one made from a narrow
// string directly would name another file.
std::wstring wide_path(const std::filesystem::path& path);

}  // namespace orvek::base
