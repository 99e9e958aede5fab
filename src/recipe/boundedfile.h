// Reading the small text files of a flash package (the recipe, its partition tables) whole.
// The package comes from outside: a name that leads to a device, a pipe or a growing file
// must end in a clear refusal, not in a wait or in memory without bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvek::recipe {

// The bytes of the regular file at `path` (symbolic links followed). Throws
// std::runtime_error when it cannot be opened or read (the system's reason), when it is not
// a regular file ("not a regular file", at once, without reading), or when it holds more
// than `max_bytes` bytes ("larger than N bytes", after reading at most one byte past the
// bound). The texts do not name the path: the caller says which file it was.
std::string read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orvek::recipe
