/*
 * Walks the text from dash to dash and converts each piece strictly, giving up at the first bad
 * one so that no partial path is returned.
 */
#include "driver/porttext.h"

#include <charconv>

namespace orvek::driver {

std::optional<usb::PortPath> parse_port_text(std::string_view text) {
  usb::PortPath path;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view piece = text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    int number = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // from_chars stops at the first non-digit, so "4x" yields 4 with `end` short of the piece's
    // end and is refused.
    const bool whole = !piece.empty() && ec == std::errc() &&
                       end == piece.data() + piece.size();
    if (!whole) return std::nullopt;
    path.push_back(number);
    if (dash == std::string_view::npos) return path;
    start = dash + 1;
  }
}

}  // namespace orvek::driver
