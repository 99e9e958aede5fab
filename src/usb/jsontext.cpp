/*
 * Builds a JSON string by decoding UTF-8 one code point at a time and appending each in escaped
 * form. Malformed input never fails the call: the decoder reports it and the loop substitutes a
 * replacement character.
 */
#include "usb/jsontext.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace orvek::usb {

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t FIRST_NON_BMP = 0x10000;

// Callers pass one UTF-16 unit, at most 0xFFFF, so the result is six characters and fits the
// buffer.
void AppendEscape(std::string& out, unsigned unit) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u%04x", unit);
  out += escape;
}

// The code point that starts at `text[pos]` and its length in bytes, or nothing when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::optional<std::pair<char32_t, std::size_t>> DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::size_t length = 0;
  char32_t code = 0;
  // The lowest code point that needs this many bytes; a smaller result is an overlong form. The
  // bytes C0 AF decode to 0x2F, below 0x80, and are refused.
  char32_t smallest = 0;
  if (lead < 0x80) {
    return std::pair<char32_t, std::size_t>{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[pos + i]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
    code = (code << 6) | (next & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<char32_t, std::size_t>{code, length};
}

void AppendCodePoint(std::string& out, char32_t code) {
  switch (code) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (code < 0x20 || (code >= 0x80 && code < FIRST_NON_BMP)) {
    AppendEscape(out, static_cast<unsigned>(code));
  } else if (code >= FIRST_NON_BMP) {
    const char32_t offset = code - FIRST_NON_BMP;
    AppendEscape(out, 0xD800 + static_cast<unsigned>(offset >> 10));
    AppendEscape(out, 0xDC00 + static_cast<unsigned>(offset & 0x3FF));
  } else {
    out += static_cast<char>(code);
  }
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = DecodeUtf8(text, pos);
    if (decoded) {
      AppendCodePoint(out, decoded->first);
      pos += decoded->second;
    } else {
      AppendCodePoint(out, REPLACEMENT_CHARACTER);
      // Advances one byte only, so a valid character after a broken sequence is kept: E2 82 41
      // gives two replacements, then A.
      ++pos;
    }
  }
  out += '"';
  return out;
}

}  // namespace orvek::usb
