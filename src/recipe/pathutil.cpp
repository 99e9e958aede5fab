#include "recipe/pathutil.h"

#include <filesystem>
#include <system_error>

#include "base/pathrules.h"
#include "base/pathtext.h"

namespace orvek::recipe {

std::string join_path(const std::string& dir, const std::string& name) {
  if (base::stands_alone(name)) return name;
  if (dir.empty() || base::is_path_separator(dir.back())) return dir + name;
  return dir + "/" + name;
}

std::optional<std::int64_t> get_file_size(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file = base::path_from_utf8(path);
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(base::path_from_utf8(path), ec);
}

std::string base_name(const std::string& path) { return path.substr(base::last_component_start(path)); }

}  // namespace orvek::recipe
