#include "recipe/partitiontable.h"
#include "base/pathtext.h"

#include <charconv>
#include <stdexcept>

#include "recipe/boundedfile.h"

namespace orvek::recipe {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// A table is an object of lists of objects of texts: three levels. The bound leaves room for
// any table written by hand and keeps a hostile nesting from reaching the recursive parts of
// the JSON library (its serializer, used by the error texts and the dump).
constexpr std::size_t MAX_DEPTH = 64;

}  // namespace

Json read_partition_json_file(const std::string& path) {
  std::string text;
  try {
    text = read_bounded_file(base::path_from_utf8(path), PARTITION_TABLE_MAX_BYTES);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  // The JSON reader would skip a byte-order mark silently; the tables must not carry one.
  if (text.starts_with(UTF8_BOM))
    throw std::runtime_error(path + ": unexpected UTF-8 byte-order mark before the JSON text");
  const auto within_depth = [&path](int depth, Json::parse_event_t, Json&) {
    if (static_cast<std::size_t>(depth) > MAX_DEPTH)
      throw std::runtime_error(path + ": nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    return true;
  };
  try {
    return Json::parse(text, within_depth);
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
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && digits.size() == 1)) return std::nullopt;
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace orvek::recipe
