// Process-wide switches, written once by the entry point and then only read.
#pragma once

#include <optional>

namespace orvek::driver {

inline constexpr const char* FLASHER_VERSION = "V 1.32";

struct Settings {
  bool debug = false;
  bool simulate = false;
  bool disable_gzip = false;
  // When set, overrides the compression level that a flash step asks for.
  std::optional<int> gzip_level;
};

// The one instance. Filled before any mode but the device list and the forced flash mode runs.
extern Settings settings;

}  // namespace orvek::driver
