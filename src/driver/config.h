// Process-wide switches, written once by the entry point and then only read.
#pragma once

#include <optional>
#include <string>

#include "base/version.h"

namespace orvek::driver {

// The program's name and version ("--version"); the version is the build's project version
// (base/version.h.in).
inline constexpr const char* PROGRAM_NAME = "orvek-flasher";
inline constexpr const char* PROGRAM_VERSION = base::PROGRAM_VERSION;
// The version as the banner shows it.
inline constexpr const char* FLASHER_VERSION = "V " ORVEK_VERSION_TEXT;

struct Settings {
  bool debug = false;
  bool simulate = false;
  bool disable_gzip = false;
  // When set, overrides the compression level that a flash step asks for.
  std::optional<int> gzip_level;
  // When set, the directory of the cache of compressed chunks shared by the jobs of the host.
  std::optional<std::string> gzip_cache_dir;
};

// The one instance. Filled before any mode but the device list and the forced flash mode runs.
extern Settings settings;

}  // namespace orvek::driver
