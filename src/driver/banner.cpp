/*
 * Writes the start-up banner and flushes it before pausing, so that no row is still held in the
 * buffer during the wait.
 */
#include "driver/banner.h"

#include <thread>

#include "driver/asciiart.h"
#include "driver/config.h"

namespace orvek::driver {

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void show_logo(std::ostream& out, const Pause& pause) {
  out << render_ascii_art("OrvekFlasher");
  out << render_ascii_art(FLASHER_VERSION);
  out << "\n" << std::flush;
  pause(LOGO_PAUSE);
}

}  // namespace orvek::driver
