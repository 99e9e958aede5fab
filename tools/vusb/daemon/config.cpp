/*
 * Converts sizes, port paths and speeds from text to values and names modes and paths the other
 * way. The parsers accept only a text that matches as a whole and throw std::invalid_argument
 * otherwise.
 */
#include "daemon/config.h"

#include <stdexcept>

namespace vusb {

const char* ModeName(Mode mode) { return mode == Mode::Adb ? "adb" : "fastboot"; }

std::string PortPathText(const PortPath& path) {
  std::string text;
  for (int number : path) text += (text.empty() ? "" : "-") + std::to_string(number);
  return text;
}

uint64_t ParseSize(const std::string& text) {
  size_t used = 0;
  uint64_t value = 0;
  try {
    // Base 0 lets the prefix choose: "0x1000" is 4096, and a leading 0 means octal. `used` marks
    // where the unit begins, so "64M" gives 64 and "M", and then 64 << 20 = 67108864.
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    throw std::invalid_argument("not a size: \"" + text + "\"");
  }
  std::string unit = text.substr(used);
  int shift = 0;
  if (unit == "K" || unit == "k")
    shift = 10;
  else if (unit == "M")
    shift = 20;
  else if (unit == "G")
    shift = 30;
  else if (!unit.empty())
    throw std::invalid_argument("not a size: \"" + text + "\"");
  return value << shift;
}

PortPath ParsePortPath(const std::string& text) {
  PortPath path;
  size_t start = 0;
  // The <= lets "1-" reach one more round, where the empty piece after the dash is refused.
  while (start <= text.size()) {
    size_t dash = text.find('-', start);
    std::string piece = text.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    // At most three digits, which also keeps std::stoi within range.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || piece.size() > 3) {
      throw std::invalid_argument("not a port path: \"" + text + "\"");
    }
    path.push_back(std::stoi(piece));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (path.size() < 2 || path.size() > 8) throw std::invalid_argument("not a port path: \"" + text + "\"");
  return path;
}

int ParseSpeed(const std::string& text) {
  static const char* names[] = {"unknown", "low", "full", "high", "super", "super_plus", "super_plus_x2"};
  // A name's place in the table is its code, so "high" and "3" both give 3.
  for (int code = 0; code < 7; ++code) {
    if (text == names[code] || text == std::to_string(code)) return code;
  }
  throw std::invalid_argument("not a USB speed: \"" + text + "\"");
}

}  // namespace vusb
