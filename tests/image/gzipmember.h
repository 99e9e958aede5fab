// Reads gzip members with the "IG" extra field back into their fields, for the tests.
#pragma once

#include <vector>

#include "deflatetestutil.h"

namespace orvek::image::testing {

struct GzipMember {
  Bytes fixed_header;  // every header byte but MTIME and the member size
  std::uint32_t mtime = 0;
  std::uint32_t member_size = 0;
  Bytes deflate;
  std::uint32_t crc = 0;
  std::uint32_t isize = 0;
};

inline const Bytes EXPECTED_FIXED_HEADER = {0x1F, 0x8B, 0x08, 0x04, 0x02, 0xFF, 0x08, 0x00, 0x49, 0x47, 0x04, 0x00};

// Splits `stream` into members by their size fields; throws when they do not add up.
inline std::vector<GzipMember> parse_members(const Bytes& stream) {
  std::vector<GzipMember> members;
  for (std::size_t at = 0; at < stream.size();) {
    if (stream.size() - at < 28) throw std::runtime_error("member shorter than 28 bytes");
    GzipMember m;
    m.fixed_header.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + 4));
    m.fixed_header.insert(m.fixed_header.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + 16));
    m.mtime = load_le32(stream, at + 4);
    m.member_size = load_le32(stream, at + 16);
    if (m.member_size < 28 || at + m.member_size > stream.size()) throw std::runtime_error("bad member size");
    const std::size_t end = at + m.member_size;
    m.deflate.assign(stream.begin() + static_cast<std::ptrdiff_t>(at + 20),
                     stream.begin() + static_cast<std::ptrdiff_t>(end - 8));
    m.crc = load_le32(stream, end - 8);
    m.isize = load_le32(stream, end - 4);
    members.push_back(std::move(m));
    at = end;
  }
  return members;
}

inline std::uint32_t crc_of(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

}  // namespace orvek::image::testing
