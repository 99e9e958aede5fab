// The start-up banner.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

namespace orvek::driver {

// Waits for the given time; the real one sleeps, tests record.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

// How long the banner stays alone on the screen.
inline constexpr std::chrono::milliseconds LOGO_PAUSE{200};

// Writes "OrvekFlasher" and then FLASHER_VERSION in the banner font, then an empty line,
// flushes `out` and pauses LOGO_PAUSE.
void show_logo(std::ostream& out, const Pause& pause = sleep_pause);

}  // namespace orvek::driver
