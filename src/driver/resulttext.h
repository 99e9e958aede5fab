// How single-command mode writes results so that a controlling program can read them back:
// bytes in the common quoted byte-literal form, fractions in the shortest form that reads
// back to the same double.
#pragma once

#include <string>
#include <string_view>

namespace orvek::driver {

// b'...' (or b"..." when the bytes hold a single quote and no double quote): printable ASCII
// as itself, the backslash and the enclosing quote escaped with a backslash, tab, line feed
// and carriage return as \t \n \r, every other byte as \x and two lower-case hex digits.
std::string bytes_literal(std::string_view bytes);

// The shortest decimal text that reads back to `value`: fixed notation with at least one
// digit after the point when 1e-4 <= |value| < 1e16 or value is 0 ("1.0", "0.0003"), else
// scientific with a sign and at least two exponent digits ("9.5367431640625e-05").
std::string shortest_double_text(double value);

}  // namespace orvek::driver
