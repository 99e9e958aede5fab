// The flash job as the entry point drives it.
#pragma once

#include <memory>

#include "driver/flashoptions.h"
#include "driver/modes.h"

namespace orvek::driver {

// A job on `opt` with the real feedback channel and device session (FlashServer).
std::unique_ptr<FlashJob> make_flash_job(const FlashOptions& opt);

}  // namespace orvek::driver
