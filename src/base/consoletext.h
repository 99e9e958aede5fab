// Text from outside the process (device answers, serials, file names, failure texts) on its
// way to standard output, where a controller reads console lines "$$key$$value$$".
#pragma once

#include <string>
#include <string_view>

namespace orvek::base {

// `text` with a backslash put after every "$" that is directly followed by another "$", by a
// backslash, or ends the text: "a$$b" gives "a$\$b", "$$$" gives "$\$\$\", "5$" gives "5$\",
// "a$\b" gives "a$\\b".
// The result holds no "$$" and does not end with "$", so written as a console value (or
// anywhere in a plain line) it can neither close the line early nor begin a line of its
// own: the only "$$" of a console line are its three delimiters. A text with neither "$$"
// nor "$\" that does not end with "$" comes back unchanged; line breaks are kept.
// A reader gets the text back by deleting every backslash that directly follows a "$": in
// the result, each of those is one that was put there.
std::string console_safe(std::string_view text);

}  // namespace orvek::base
