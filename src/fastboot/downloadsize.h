// The device's download buffer size as the flashing operations use it.
#pragma once

#include <cstdint>
#include <optional>

namespace orvek::fastboot {

// Assumed while the device's "max-download-size" has not been read.
inline constexpr std::uint64_t DEFAULT_DOWNLOAD_SIZE = 268435456;
// Upper bound applied to the device's value.
inline constexpr std::uint64_t MAX_DOWNLOAD_SIZE = 1073741824;

// The device's buffer size after the first successful reading in this process; absent until
// then and never reset. Main thread only.
extern std::optional<std::uint64_t> var_max_download_size;

}  // namespace orvek::fastboot
