#include "recipe/schemas.h"

#include <exception>

#include "base/exceptions.h"

namespace orvek::recipe {

namespace {

// The mapping is closed, so a timeout holds one unit and at most a skip key beside it. Counts of 0
// or 0.5 are refused; 1 is the smallest accepted.
Schema time_unit(const char* unit) {
  return Schema::mapping({required(unit, Schema::number_at_least(1)), optional("skip", Schema::boolean())});
}

// A step element: a mapping whose one key is the step kind and whose value is the body.
Schema step(const char* kind, const Schema& body) { return Schema::mapping({required(kind, body)}); }

}  // namespace

Schema timeout() {
  return Schema::one_of("time unit", {time_unit("hours"), time_unit("minutes"), time_unit("seconds")});
}

// The globals below are built in this order within this one file, so each may use those
// above it.
const Schema base_action_sch = Schema::mapping({
    required("timeout", timeout()),
    optional("success", Schema::text()),
    optional("fail", Schema::text()),
    optional("set", Schema::text()),
    optional("set_var", Schema::text()),
    optional("desc", Schema::text()),
    optional("skip_fail", Schema::boolean()),
    optional("must", Schema::boolean()),
    optional("skip_when", Schema::text()),
    optional("match_in", Schema::text()),
    optional("retry", Schema::integer()),
    optional("gzip_level", Schema::integer()),
});

const Schema getvar_action_schema = base_action_sch.extended({required("args", Schema::text())});
// match: which of the device's texts the patterns see, "okay" (the default) or "info".
const Schema oem_action_schema =
    base_action_sch.extended({required("args", Schema::text()), optional("match", Schema::text())});
const Schema command_action_schema = oem_action_schema;
const Schema stage_action_schema = base_action_sch.extended({required("file", Schema::text())});
const Schema flash_action_schema =
    base_action_sch.extended({required("partition", Schema::text()), required("file", Schema::text())});
// relate_dts names the partition table that the dump mode reads.
const Schema multi_flash_schema = base_action_sch.extended(
    {required("relate_partition", Schema::list_of(Schema::text())), optional("relate_dts", Schema::text())});
const Schema continue_schema = base_action_sch;

const Schema yaml_schema = Schema::mapping({
    required("version", Schema::floating()),
    required("support", Schema::list_of(Schema::text())),
    required("actions", Schema::list_of(Schema::one_of(
                            "step kind", {step("oem", oem_action_schema), step("stage", stage_action_schema),
                                          step("flash", flash_action_schema), step("getvar", getvar_action_schema),
                                          step("continue", continue_schema), step("multi_flash", multi_flash_schema),
                                          step("command", command_action_schema)}))),
});

void validate_yaml_data(const YamlNode& yaml_data) {
  std::optional<std::string> problem;
  try {
    problem = yaml_schema.first_problem(yaml_data);
  } catch (const std::exception& error) {
    // Failures of the check itself become a problem text too, so they reach the caller as the same
    // exception type as a bad recipe.
    problem = std::string("check failed: ") + error.what();
  }
  // Thrown outside the try block, so the handler above cannot catch it and add its own prefix.
  if (problem) throw base::FastbootYamlCheckException(*problem);
}

}  // namespace orvek::recipe
