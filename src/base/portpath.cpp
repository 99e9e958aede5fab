#include "base/portpath.h"

#include <charconv>

namespace orvek::base {

namespace {

std::optional<int> whole_number(std::string_view piece) {
  int number = 0;
  const char* end = piece.data() + piece.size();
  const auto [stop, error] = std::from_chars(piece.data(), end, number, 10);
  // from_chars stops quietly at the first character it cannot use: 12a gives 12 without an error,
  // and the comparison with `end` is what refuses it.
  if (piece.empty() || error != std::errc() || stop != end) return std::nullopt;
  return number;
}

std::string join(const PortPath& port_path, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < port_path.size(); ++i) {
    if (i > 0) text += separator;
    text += std::to_string(port_path[i]);
  }
  return text;
}

}  // namespace

std::optional<PortPath> read_port_path(std::string_view text, std::string_view separators,
                                       std::string_view* bad_piece) {
  PortPath port_path;
  std::size_t start = 0;
  for (;;) {
    const std::size_t stop = text.find_first_of(separators, start);
    // After a trailing separator `start` equals text.size(), which substr allows; the empty piece
    // is then refused, so 1-2- fails as a whole.
    const std::string_view piece = text.substr(start, (stop == std::string_view::npos ? text.size() : stop) - start);
    const std::optional<int> number = whole_number(piece);
    if (!number) {
      if (bad_piece) *bad_piece = piece;
      return std::nullopt;
    }
    port_path.push_back(*number);
    if (stop == std::string_view::npos) return port_path;
    start = stop + 1;
  }
}

PortPath parse_port_path(std::string_view text) {
  std::string_view bad_piece;
  std::optional<PortPath> port_path = read_port_path(text, ANY_PORT_SEPARATOR, &bad_piece);
  if (!port_path) {
    throw PortPathFormatError("invalid port path \"" + std::string(text) + "\": \"" + std::string(bad_piece) +
                              "\" is not a whole number");
  }
  return std::move(*port_path);
}

std::string port_path_text(const PortPath& port_path) { return join(port_path, "-"); }

std::string port_path_list_text(const PortPath& port_path) {
  // Appended to, not prefixed: GCC 12 warns (-Wrestrict, falsely) about "text" + a temporary.
  std::string text = "[";
  text += join(port_path, ", ");
  return text + "]";
}

}  // namespace orvek::base
