/*
 * Fills 16 bytes from two 64-bit random numbers, overwrites the version and variant bits, and
 * prints the bytes as hex.
 */
#include "recipe/uuid.h"

#include <array>
#include <cstdint>
#include <random>

namespace orvek::recipe {

std::string random_uuid4() {
  // Each thread seeds its own engine on its first call, so calls need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t r = engine();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte gives two digits, so breaks before these bytes form the groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace orvek::recipe
