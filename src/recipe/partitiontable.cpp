#include "recipe/partitiontable.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvek::recipe {
namespace {

constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error(path + ": read error");
  return bytes.str();
}

}  // namespace

Json read_partition_json_file(const std::string& path) {
  const std::string text = read_whole_file(path);
  // The JSON reader would skip a byte-order mark silently; the tables must not carry one.
  if (text.rfind(UTF8_BOM, 0) == 0)
    throw std::runtime_error(path + ": unexpected UTF-8 byte-order mark before the JSON text");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

std::optional<std::int64_t> parse_whole_number(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string digits = text.substr(first, last - first + 1);
  if (digits[0] == '+') digits.erase(0, 1);
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && digits.size() == 1))
    return std::nullopt;
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace orvek::recipe
