#include "fastboot/progresstracker.h"

#include <exception>

namespace orvek::fastboot {

void ProgressTracker::Add(std::uint64_t bytes) {
  sent_ += bytes;
  try {
    callback_(sent_, total_);
  } catch (const std::exception& error) {
    // A callback has no printable name here; what it threw is what tells the reader most.
    FASTBOOT_LOG.Error(std::string("Progress callback raised an exception. ") + error.what());
  } catch (...) {
    FASTBOOT_LOG.Error("Progress callback raised an exception. (not a std::exception)");
  }
}

}  // namespace orvek::fastboot
