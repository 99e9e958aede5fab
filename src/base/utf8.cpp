/*
 * Decodes UTF-8 one sequence at a time and reports the first fault. The lead byte fixes both the
 * sequence length and the allowed range of the second byte, and each later byte adds six bits to
 * the code point. The search for bad bytes steps through the text by the decoded lengths; it ends
 * because a good step is at least one byte long.
 */
#include "base/utf8.h"

namespace orvek::base {

namespace {

// The length of the sequence that `lead` begins, and the range its second byte must fall in;
// length 0 for a byte that begins none.
struct Lead {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

Lead read_lead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  // After E0, a second byte below A0 would encode a value under U+0800, which fits in two bytes.
  // After ED, one above 9F would give a surrogate, U+D800 to U+DFFF.
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The payload bits of a lead byte of a sequence of `length` bytes.
char32_t lead_bits(unsigned char lead, std::size_t length) {
  static constexpr unsigned char MASKS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  return lead & MASKS[length];
}

Utf8Step fault(Utf8Fault kind) { return {0, 0, kind}; }

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const Lead lead = read_lead(byte(pos));
  if (lead.length == 0) return fault(Utf8Fault::InvalidStart);
  char32_t code_point = lead_bits(byte(pos), lead.length);
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (pos + k >= text.size()) return fault(Utf8Fault::UnexpectedEnd);
    const unsigned char next = byte(pos + k);
    const bool fits = k == 1 ? next >= lead.second_min && next <= lead.second_max : next >= 0x80 && next <= 0xBF;
    if (!fits) return fault(Utf8Fault::InvalidContinuation);
    // For E2 82 AC the lead gives 2, the next byte makes (2 << 6) | 2 = 0x82, and the last (0x82
    // << 6) | 0x2C = 0x20AC.
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return {code_point, lead.length, Utf8Fault::None};
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    if (step.fault != Utf8Fault::None) return pos;
    pos += step.length;
  }
  return std::nullopt;
}

const char* utf8_fault_text(Utf8Fault fault) {
  switch (fault) {
    case Utf8Fault::InvalidStart: return "invalid start byte";
    case Utf8Fault::UnexpectedEnd: return "unexpected end of data";
    case Utf8Fault::InvalidContinuation: return "invalid continuation byte";
    case Utf8Fault::None: break;
  }
  return "";
}

}  // namespace orvek::base
