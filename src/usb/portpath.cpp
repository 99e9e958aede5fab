/*
 * Converts port paths between text and numbers. Parsing cuts the text at each separator and
 * requires a number in every piece; both output forms share one join and differ only in separator
 * and brackets.
 */
#include "usb/portpath.h"

#include <charconv>

namespace orvek::usb {

namespace {

constexpr std::string_view SEPARATORS = ",/:.-";

int ParsePiece(std::string_view piece, std::string_view text) {
  int number = 0;
  const char* end = piece.data() + piece.size();
  const auto [stop, error] = std::from_chars(piece.data(), end, number, 10);
  // Requires the whole piece to be used: "2x" stops at the x and is refused. A number too large
  // for int sets error and is refused too.
  if (piece.empty() || error != std::errc() || stop != end) {
    throw PortPathFormatError("invalid port path \"" + std::string(text) + "\": \"" +
                              std::string(piece) + "\" is not a whole number");
  }
  return number;
}

std::string Join(const PortPath& port_path, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < port_path.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += std::to_string(port_path[i]);
  }
  return text;
}

}  // namespace

PortPath ParsePortPath(std::string_view text) {
  PortPath port_path;
  std::size_t start = 0;
  while (true) {
    // For "12-3" the first stop is 2, giving "12"; the next search starts at 3, finds nothing and
    // takes "3". Empty text or a trailing separator leaves an empty piece, which throws.
    const std::size_t stop = text.find_first_of(SEPARATORS, start);
    const std::size_t length = (stop == std::string_view::npos ? text.size() : stop) - start;
    port_path.push_back(ParsePiece(text.substr(start, length), text));
    if (stop == std::string_view::npos) {
      return port_path;
    }
    start = stop + 1;
  }
}

std::string PortPathText(const PortPath& port_path) { return Join(port_path, "-"); }

std::string PortPathListText(const PortPath& port_path) {
  return "[" + Join(port_path, ", ") + "]";
}

}  // namespace orvek::usb
