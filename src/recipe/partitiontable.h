// Partition tables: UTF-8 JSON files of the flash package that list the images to flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sizes.h"

namespace orvek::recipe {

// Member order is kept: the dump writes records in file order.
using Json = nlohmann::ordered_json;

// A table lists a few dozen images in a few kilobytes; this holds tens of thousands.
inline constexpr std::size_t PARTITION_TABLE_MAX_BYTES = 4 * base::MIB;

// Reads and parses the JSON file at `path`. Throws std::runtime_error whose text starts with
// the path and says what failed: the file cannot be opened or read, is not a regular file,
// is larger than PARTITION_TABLE_MAX_BYTES, starts with a byte-order mark, is not UTF-8 or
// not JSON, or nests its values deeper than a table ever needs.
Json read_partition_json_file(const std::string& path);

// A whole decimal number: white space around it and one leading sign allowed.
std::optional<std::int64_t> parse_whole_number(const std::string& text);

}  // namespace orvek::recipe
