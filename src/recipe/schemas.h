// The schema of the recipe file "fastboot.yaml" and the check that every job runs on it.
#pragma once

#include "recipe/schema.h"
#include "recipe/yamlnode.h"

namespace orvek::recipe {

// The keys that every step body takes; `timeout` is the only required one.
extern const Schema base_action_sch;

extern const Schema getvar_action_schema;
extern const Schema oem_action_schema;
extern const Schema stage_action_schema;
extern const Schema flash_action_schema;
extern const Schema multi_flash_schema;
extern const Schema continue_schema;
extern const Schema command_action_schema;

// The whole recipe: version, support and actions, each step one of the six kinds above.
extern const Schema yaml_schema;

// A time limit: exactly one of hours, minutes or seconds, a number not less than 1, and
// optionally `skip`, a boolean.
Schema timeout();

// Returns when `yaml_data` (the loaded document, whatever its shape) fits yaml_schema.
// Throws base::FastbootYamlCheckException whose detail says where the first problem is and
// what it is; any failure inside the check becomes that exception too.
void validate_yaml_data(const YamlNode& yaml_data);

}  // namespace orvek::recipe
