#include "driver/resulttext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace orvek::driver {

namespace {

constexpr int FIXED_FROM_EXPONENT = -4;
constexpr int FIXED_BELOW_EXPONENT = 16;

// The shortest round-trip digits of a finite, non-negative value and its decimal exponent
// (value = d.ddd x 10^exponent).
struct Digits {
  std::string digits;
  int exponent;
};

// Without a precision, to_chars gives the fewest digits that round-trip. For 0.0003 it writes
// "3e-04", which becomes digits "3" and exponent -4.
Digits ShortestDigits(double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  std::string_view form(text, static_cast<std::size_t>(end - text));
  const std::size_t e = form.find('e');
  Digits result{"", std::atoi(std::string(form.substr(e + 1)).c_str())};
  for (const char c : form.substr(0, e)) {
    if (c != '.') result.digits += c;
  }
  while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
  return result;
}

// Digits "3" with exponent -4 give "0." plus three zeros plus "3"; "15" with exponent 3 is filled
// to "1500.0"; "125" with exponent 1 is split into "12.5".
std::string FixedText(const Digits& d) {
  if (d.exponent < 0) return "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
  const std::size_t whole = static_cast<std::size_t>(d.exponent) + 1;
  if (d.digits.size() <= whole) return d.digits + std::string(whole - d.digits.size(), '0') + ".0";
  return d.digits.substr(0, whole) + "." + d.digits.substr(whole);
}

std::string ScientificText(const Digits& d) {
  std::string text = d.digits.substr(0, 1);
  if (d.digits.size() > 1) text.append(".").append(d.digits, 1);
  char exponent[16];
  std::snprintf(exponent, sizeof exponent, "e%c%02d", d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
  return text + exponent;
}

}  // namespace

std::string bytes_literal(std::string_view bytes) {
  const bool has_single = bytes.find('\'') != std::string_view::npos;
  const bool has_double = bytes.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they save escaping; with both kinds present the single
  // quote encloses and is escaped inside.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string text = "b";
  text += quote;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      text += '\\';
      text += c;
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  text += quote;
  return text;
}

std::string shortest_double_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // gives "-0.0".
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0.0";
  const Digits d = ShortestDigits(std::fabs(value));
  const bool fixed = d.exponent >= FIXED_FROM_EXPONENT && d.exponent < FIXED_BELOW_EXPONENT;
  return sign + (fixed ? FixedText(d) : ScientificText(d));
}

}  // namespace orvek::driver
