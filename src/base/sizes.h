// Binary size units, written once.
#pragma once

#include <cstddef>

namespace orvek::base {

inline constexpr int MIB_SHIFT = 20;
// 1 MiB: 1 048 576 bytes.
inline constexpr std::size_t MIB = std::size_t{1} << MIB_SHIFT;

}  // namespace orvek::base
