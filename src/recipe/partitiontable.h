// Partition tables: UTF-8 JSON files of the flash package that list the images to flash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvek::recipe {

// Member order is kept: the dump writes records in file order.
using Json = nlohmann::ordered_json;

// Reads and parses the JSON file at `path`. Throws std::runtime_error whose text says what
// failed: the file cannot be opened or read, it starts with a byte-order mark, it is not
// UTF-8 or not JSON.
Json read_partition_json_file(const std::string& path);

// A whole decimal number: white space around it and one leading sign allowed.
std::optional<std::int64_t> parse_whole_number(const std::string& text);

}  // namespace orvek::recipe
