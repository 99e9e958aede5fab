// Paths and the UTF-8 texts this system keeps them as (command line, recipes, messages).
// Every place where such a text becomes a path, or a path becomes a text to show or to
// compare, goes through these: on Windows a std::filesystem::path made from a narrow string
// would read it in the ANSI code page, not as UTF-8. pathtext-posix.cpp and pathtext-win32.cpp
// implement them; the build picks one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvek::base {

// The path named by the UTF-8 text `text` (on POSIX its bytes as they are; on Windows its
// UTF-16, an invalid sequence becoming U+FFFD).
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of `path`, the inverse of path_from_utf8 (on Windows an unpaired surrogate
// becomes U+FFFD).
std::string utf8_of_path(const std::filesystem::path& path);

}  // namespace orvek::base
