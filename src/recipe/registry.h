// The step kinds a recipe may name, and how each is built from its step body.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recipe/action.h"
#include "recipe/yamlnode.h"

namespace orvek::recipe {

// What the job adds to every step body: its directory, a fresh id, the file overrides and the
// "-part" tables.
struct StepContext {
  std::string flash_dir;
  std::string id;
  std::optional<FileOverrides> flash_config;
  std::optional<std::vector<std::string>> part_config;
};

// A step body that cannot become an action: a missing required key, a key the kind does not
// have, a value of the wrong type. The text names the step kind and the key.
class ActionBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ActionKind {
  const char* name;
  // Throws ActionBuildError.
  ActionPtr (*build)(const YamlNode& body, const StepContext& context);
};

// The kinds in registry order: oem, stage, flash, getvar, multi_flash, continue, command.
const std::vector<ActionKind>& register_actions();

// The first kind called `name`, or nullptr.
const ActionKind* get_action_cls_by_name(std::string_view name);

// A time-limit mapping as a record: minutes, else seconds, else hours (the `skip` key is
// ignored). Throws TimeLimitError for a count that is not an integer, ActionBuildError for a
// mapping with no unit or a count that is not a number.
TimeLimit convert_timeout(const YamlNode& data);

}  // namespace orvek::recipe
