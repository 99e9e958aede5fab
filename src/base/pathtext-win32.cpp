#include "base/pathtext.h"
#include "base/widepath.h"

namespace orvek::base {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(utf16_of(text)); }

std::string utf8_of_path(const std::filesystem::path& path) { return utf8_of(path.native()); }

}  // namespace orvek::base
