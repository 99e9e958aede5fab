// The machine-readable console lines and the text progress bar on standard output, and the
// diagnostic lines on standard error.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace orvek::driver {

// "$$key$$value$$" and a line break in one write, flushed at once. The value is written as
// console_safe gives it (consoletext.h): as it is, line breaks included, unless it holds
// "$$" or ends with "$".
void format_show(std::ostream& out, const std::string& key, const std::string& value);

// Counts a bar up from 1 to `percent` on one line ("\r刷机总进度: i%:  ▓▓..." with i / 2 blocks),
// one write and a flush per step. Draws nothing for 0. With `end_line` the last step carries
// the line break, so that no other thread's line lands between the bar and its end.
void show_progress(std::ostream& out, int percent, bool end_line = false);

// One record of the diagnostic log (base/diaglog.h) as one line on standard error, in one
// write, flushed at once. The sink that the process installs.
void write_diagnostic_line(std::string_view text);

// Rounds to the nearest whole number, an exact half to the even neighbour (98.5 -> 98).
int round_half_even(double value);

}  // namespace orvek::driver
