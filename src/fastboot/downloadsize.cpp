#include "fastboot/downloadsize.h"

namespace orvek::fastboot {

// Defines the process-wide download buffer size, which starts out absent.
std::optional<std::uint64_t> var_max_download_size;

}  // namespace orvek::fastboot
