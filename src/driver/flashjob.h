// The flash job as the entry point drives it.
#pragma once

#include <memory>

#include "driver/flashoptions.h"
#include "driver/modes.h"

namespace orvek::driver {

// A job on `opt` with the real feedback channel and device session. Its try_run gives true
// only when the device was flashed (never in simulation); a simulated job that fails writes
// its failure on standard error and ends the process at once with status 1.
std::unique_ptr<FlashJob> make_flash_job(const FlashOptions& opt);

}  // namespace orvek::driver
