// The flash job and the dump as the entry point runs them.
#pragma once

#include "driver/flashoptions.h"

namespace orvek::driver {

// Runs one flash job on `opt` and gives the exit status: 0 when the device was flashed, 1
// otherwise (always 1 in simulation). After the job: a pause of 1 second, close, and the line
// "<-------------flash over ---------------->"; a simulated job that failed has already written
// its failure on standard error and skips all that.
int run_flash_job(FlashOptions opt);

}  // namespace orvek::driver
