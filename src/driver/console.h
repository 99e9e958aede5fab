// The machine-readable console lines and the text progress bar on standard output.
#pragma once

#include <ostream>
#include <string>

namespace orvek::driver {

// "$$key$$value$$" and a line break, flushed at once. The value is written as it is, line
// breaks included.
void format_show(std::ostream& out, const std::string& key, const std::string& value);

// Counts a bar up from 1 to `percent` on one line ("\r刷机总进度: i%:  ▓▓..." with i / 2 blocks),
// flushing after each, and leaves it there without a line break. Draws nothing for 0.
void show_progress(std::ostream& out, int percent);

// Rounds to the nearest whole number, an exact half to the even neighbour (98.5 -> 98).
int round_half_even(double value);

}  // namespace orvek::driver
