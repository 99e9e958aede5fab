// The failure of reading a YAML document: not YAML, not UTF-8, more than one document,
// a scalar that its type cannot hold, or an input past the loader's limits.
#pragma once

#include <stdexcept>

namespace orvek::recipe {

class YamlLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvek::recipe
