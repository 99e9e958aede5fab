// File-system helpers shared by the actions and the partition tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvek::recipe {

// `dir` joined with `name` by "/", unless `name` stands by itself (absolute; on Windows also
// "C:x", "\\server\share\x" and "\x") or `dir` is empty or already ends in a separator
// ("/", and "\" on Windows).
std::string join_path(const std::string& dir, const std::string& name);

// Size of the regular file at `path` (symbolic links followed); nothing for anything else.
std::optional<std::int64_t> get_file_size(const std::string& path);

// Whether anything (file, directory, ...) exists at `path`; never throws.
bool path_exists(const std::string& path);

// The last component of `path`: the text after its last separator ("/", and "\" on Windows).
std::string base_name(const std::string& path);

}  // namespace orvek::recipe
