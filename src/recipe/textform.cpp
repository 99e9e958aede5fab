/*
 * Builds the text forms; the optional and list forms pass their texts through quote_text, so one
 * set of escaping rules holds for all three.
 */
#include "recipe/textform.h"

#include <cstdio>

namespace orvek::recipe {

std::string quote_text(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // it's comes out as "it's"; a text with both kinds of quote falls back to single quotes and has
  // its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 and get escaped as
  // control characters.
  for (unsigned char c : text) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string optional_text(const std::optional<std::string>& text) { return text ? quote_text(*text) : "None"; }

std::string bool_text(bool value) { return value ? "True" : "False"; }

std::string text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(texts[i]);
  }
  return out + "]";
}

}  // namespace orvek::recipe
