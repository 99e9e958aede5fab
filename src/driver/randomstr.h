// Random job identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace orvek::driver {

// A text of `length` characters, each drawn independently and uniformly from the 52 ASCII
// letters a-z and A-Z.
std::string get_random_str(std::size_t length);

}  // namespace orvek::driver
