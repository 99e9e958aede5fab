// UTF-8 well-formedness, as RFC 3629 defines it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvek::recipe {

// The offset of the first byte that is not part of a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points past U+10FFFF included), or nothing when all is well.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

}  // namespace orvek::recipe
