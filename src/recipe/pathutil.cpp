/*
 * Joins and splits paths as plain text, and queries the file system through the error_code
 * overloads, so that a failed lookup gives an empty or false result instead of an exception.
 */
#include "recipe/pathutil.h"

#include <filesystem>
#include <system_error>

namespace orvek::recipe {

std::string join_path(const std::string& dir, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::optional<std::int64_t> get_file_size(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  // Needed even after the check above, because the file can vanish between the two calls.
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace orvek::recipe
