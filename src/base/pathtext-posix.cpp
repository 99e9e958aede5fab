#include "base/pathtext.h"

namespace orvek::base {

// A POSIX name is bytes: the text is kept as it is, valid UTF-8 or not.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string utf8_of_path(const std::filesystem::path& path) { return path.native(); }

}  // namespace orvek::base
