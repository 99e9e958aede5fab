// Random (version 4) UUIDs that identify the actions of a job.
#pragma once

#include <string>

namespace orvek::recipe {

// 36 characters: lower-case hex digits in groups of 8, 4, 4, 4 and 12 joined by "-".
std::string random_uuid4();

}  // namespace orvek::recipe
