// Small helpers shared by the flashing paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvek::fastboot {

// The local time as "%Y-%m-%d %H:%M:%S", for the flashing paths' console lines.
std::string TimeStamp();

// Writes `line` and a line break to standard output in one write, so that the lines the gzip
// producer prints from its own thread meanwhile never land inside it.
void PrintLine(std::string line);

// `source_len` when not 0, else the size of `file`. Throws std::runtime_error
// ("[Errno N] <reason>: '<path>'") when the file's size cannot be read.
std::uint64_t SizeOrFileSize(std::uint64_t source_len, const std::filesystem::path& file);

}  // namespace orvek::fastboot
