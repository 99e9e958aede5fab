// The partition table that the dump mode reads ("relate_dts" of a multi-flash step).
#pragma once

#include <string>
#include <vector>

#include "recipe/partitiontable.h"

namespace orvek::driver {

// One record per member of the table's top-level object, in file order: "name" = the member's
// name, then the members of its value when that is an object (a "name" member replaces the
// value of "name" in first place). Throws std::runtime_error when the file cannot be read, is
// not UTF-8 JSON, or its top level is not an object.
std::vector<recipe::Json> read_json_dts_file_to_dict(const std::string& path);

}  // namespace orvek::driver
