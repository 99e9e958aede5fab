// The JSON text that the dump prints: members and elements separated by ", ", names from
// values by ": ", every character outside ASCII as a lower-case \u escape (a character beyond
// the Basic Multilingual Plane as its surrogate pair).
#pragma once

#include <string>

#include "recipe/partitiontable.h"

namespace orvek::driver {

// `value` must hold valid UTF-8 texts (as the JSON reader guarantees).
std::string to_json_text(const recipe::Json& value);

}  // namespace orvek::driver
