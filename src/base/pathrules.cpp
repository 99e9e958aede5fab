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

std::size_t last_component_start(std::string_view path, PathStyle style) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_path_separator(path[i - 1], style)) return i;
  }
  // "C:name" on Windows: the name follows the drive.
  if (style == PathStyle::windows && path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return 2;
  return 0;
}

}  // namespace orvek::base
