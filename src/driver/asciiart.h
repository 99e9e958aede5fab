// Our banner font: letters five rows high drawn with '#', one blank column between letters.
#pragma once

#include <string>
#include <string_view>

namespace orvek::driver {

// Rows of the font.
inline constexpr int ASCII_ART_ROWS = 5;

// `text` drawn in the font: five lines, each ending in a line break, trailing blanks trimmed.
// Covers A-Z, a-z, 0-9, space, '.', '-' and '_'; any other character is drawn as '?'.
std::string render_ascii_art(std::string_view text);

}  // namespace orvek::driver
