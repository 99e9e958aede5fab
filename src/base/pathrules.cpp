#include "base/pathrules.h"

namespace orvek::base {

namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_path_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

bool stands_alone(std::string_view path, PathStyle style) {
  if (path.empty()) return false;
  if (is_path_separator(path.front(), style)) return true;
  return style == PathStyle::windows && path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':';
}

std::string_view refused_path_form(std::string_view path, PathStyle style) {
  if (style != PathStyle::windows) return "";
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':' &&
      (path.size() == 2 || !is_path_separator(path[2], style))) {
    return "a drive letter without a backslash is relative to that drive's current directory; write the drive's "
           "full path (C:\\dir\\file) or a path inside the package";
  }
  if (path.size() >= 4 && is_path_separator(path[0], style) && is_path_separator(path[1], style) &&
      (path[2] == '?' || path[2] == '.') && is_path_separator(path[3], style)) {
    return "\\\\?\\ and \\\\.\\ paths are not taken; write C:\\dir\\file or \\\\server\\share\\file";
  }
  return "";
}

std::size_t last_component_start(std::string_view path, PathStyle style) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_path_separator(path[i - 1], style)) return i;
  }
  // "C:name" on Windows: the name follows the drive.
  if (style == PathStyle::windows && path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return 2;
  return 0;
}

}  // namespace orvek::base
