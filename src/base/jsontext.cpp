/*
 * Builds a quoted JSON string by decoding one code point at a time and picking its escape;
 * malformed bytes take the same path as a replacement character.
 */
#include "base/jsontext.h"

#include "base/utf8.h"

namespace orvek::base {

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t FIRST_NON_BMP = 0x10000;

// Writes the low 16 bits only, so larger code points must be split beforehand.
void append_u_escape(std::string& out, char32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void append_code_point(std::string& out, char32_t code) {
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
  // 0x7F is in neither range and is written as it stands.
  if (code < 0x20 || (code >= 0x80 && code < FIRST_NON_BMP)) {
    append_u_escape(out, code);
  } else if (code >= FIRST_NON_BMP) {
    // U+1F600 leaves offset 0xF600: the upper bits 0x3D give d83d, the lower ten 0x200 give de00.
    const char32_t offset = code - FIRST_NON_BMP;
    append_u_escape(out, 0xD800 + (offset >> 10));
    append_u_escape(out, 0xDC00 + (offset & 0x3FF));
  } else {
    out += static_cast<char>(code);
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    if (step.fault == Utf8Fault::None) {
      append_code_point(out, step.code_point);
      pos += step.length;
    } else {
      append_code_point(out, REPLACEMENT_CHARACTER);
      // Stepping one byte keeps the loop advancing whatever length a fault reports.
      ++pos;
    }
  }
  out += '"';
  return out;
}

}  // namespace orvek::base
