// How the system's paths are written: which characters separate components and which paths
// stand by themselves. The rules of both kinds are here (so that each can be tested
// anywhere); NATIVE_PATH_STYLE, from pathrules-posix.cpp or pathrules-win32.cpp, is the one
// the program follows.
#pragma once

#include <string_view>

namespace orvek::base {

enum class PathStyle {
  posix,    // "/" separates; a path starting with "/" is absolute
  windows,  // "\" and "/" separate; "C:\x", "C:/x", "C:x", "\\server\share\x" and "\x" stand by themselves
};

extern const PathStyle NATIVE_PATH_STYLE;

bool is_path_separator(char c, PathStyle style = NATIVE_PATH_STYLE);

// Whether `path` names a file without a directory before it: it is absolute, or, on Windows,
// rooted on the current drive ("\x") or names a drive ("C:x").
bool stands_alone(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

// Why the program does not take `path`, or "" when it does. On Windows: a drive letter without
// a separator after it ("C:x" means the current directory of drive C:, which is neither the
// package nor the directory the program started in) and the "\\?\" and "\\.\" forms (file
// names taken as they are: "/" is no separator there and a package's names cannot be joined
// to them). Nothing on POSIX systems.
std::string_view refused_path_form(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

// Where the last component of `path` begins: after its last separator, or 0.
std::size_t last_component_start(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

}  // namespace orvek::base
