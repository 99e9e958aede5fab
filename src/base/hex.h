// Hexadecimal: numbers in the device's answers ("DATA" sizes, "max-download-size"), and bytes
// written out (the names of the chunk cache's entries).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvek::base {

// `digits` read as one hexadecimal number: 1 to 16 digits of either case and nothing else
// (no sign, no "0x", no blank). Nothing otherwise.
std::optional<std::uint64_t> read_hex(std::string_view digits);

// `bytes` as two lower-case hexadecimal digits each.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace orvek::base
