// The JSON text that the dump prints: members and elements separated by ", ", names from
// values by ": ", every character outside ASCII as a lower-case \u escape (a character beyond
// the Basic Multilingual Plane as its surrogate pair).
#pragma once

#include <string>

#include "recipe/partitiontable.h"

namespace orvek::driver {

// Texts are written by base::json_string; the JSON reader has checked that they are UTF-8.
std::string to_json_text(const recipe::Json& value);

}  // namespace orvek::driver
