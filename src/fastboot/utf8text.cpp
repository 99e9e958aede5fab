#include "fastboot/utf8text.h"

#include <cstdio>
#include <stdexcept>

namespace orvek::fastboot {

namespace {

// Length of the sequence that `lead` starts, and the range its second byte must fall in
// (which rules out overlong forms, surrogates and values past U+10FFFF); 0 for a bad lead.
struct Lead {
  int length;
  unsigned char second_min;
  unsigned char second_max;
};

Lead ReadLead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

[[noreturn]] void Refuse(unsigned char byte, std::size_t position, const char* why) {
  char text[128];
  std::snprintf(text, sizeof text, "device text is not UTF-8: byte 0x%02x at position %zu: %s",
                byte, position, why);
  throw std::runtime_error(text);
}

}  // namespace

std::string DecodeUtf8(const std::string& bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    const Lead lead = ReadLead(data[i]);
    if (lead.length == 0) Refuse(data[i], i, "invalid start byte");
    for (int k = 1; k < lead.length; ++k) {
      if (i + k >= size) Refuse(data[i], i, "unexpected end of data");
      const unsigned char next = data[i + k];
      const bool fits = k == 1 ? (next >= lead.second_min && next <= lead.second_max)
                               : (next >= 0x80 && next <= 0xBF);
      if (!fits) Refuse(data[i], i, "invalid continuation byte");
    }
    i += static_cast<std::size_t>(lead.length);
  }
  return bytes;
}

}  // namespace orvek::fastboot
