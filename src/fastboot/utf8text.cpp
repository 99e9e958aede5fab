#include "fastboot/utf8text.h"

#include <cstdio>
#include <stdexcept>

#include "base/utf8.h"

namespace orvek::fastboot {

std::string DecodeUtf8(const std::string& bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const base::Utf8Step step = base::decode_utf8(bytes, pos);
    if (step.fault != base::Utf8Fault::None) {
      char text[128];
      // A longer message is cut to fit the buffer.
      std::snprintf(text, sizeof text, "device text is not UTF-8: byte 0x%02x at position %zu: %s",
                    static_cast<unsigned char>(bytes[pos]), pos, base::utf8_fault_text(step.fault));
      throw std::runtime_error(text);
    }
    pos += step.length;
  }
  return bytes;
}

std::string DecodeUtf8Replacing(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const base::Utf8Step step = base::decode_utf8(bytes, pos);
    if (step.fault != base::Utf8Fault::None) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++pos;
      continue;
    }
    out.append(bytes, pos, step.length);
    pos += step.length;
  }
  return out;
}

}  // namespace orvek::fastboot
