/*
 * Converts hexadecimal text to a number and bytes to text, with no state shared between the two.
 */
#include "base/hex.h"

namespace orvek::base {

namespace {

constexpr std::size_t MAX_DIGITS = 16;

int digit_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint64_t> read_hex(std::string_view digits) {
  // Sixteen digits fill 64 bits exactly, so the shift below cannot push out a set bit. Leading
  // zeros count towards the limit.
  if (digits.empty() || digits.size() > MAX_DIGITS) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : digits) {
    const int nibble = digit_value(digit);
    if (nibble < 0) return std::nullopt;
    // "1f" gives 1, then 1 << 4 | 15 = 31.
    value = value << 4 | static_cast<std::uint64_t>(nibble);
  }
  return value;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High nibble first, so 0x0A becomes "0a".
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0xF];
  }
  return text;
}

}  // namespace orvek::base
