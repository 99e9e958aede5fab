// Reading YAML documents, and the recipe file in particular, into YamlNode values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/sizes.h"
#include "recipe/yamlerror.h"
#include "recipe/yamlnode.h"

namespace orvek::recipe {

// Bounds that keep a hostile input from exhausting time, memory or the stack. A recipe is a
// few hundred nodes a few levels deep; these leave room for a thousand times that.
struct YamlLimits {
  std::size_t max_bytes = 4 * base::MIB;
  // Every node built counts, including each copy that an alias or an anchor makes, so
  // nested aliases that would expand exponentially stop at this budget.
  std::size_t max_nodes = 200'000;
  std::size_t max_depth = 64;
};

// Parses `text` as one YAML 1.1 document (UTF-8, a byte order mark allowed) with the scalar
// typing of yamlscalar.h; anchors, aliases and the merge key `<<` are resolved, so the
// result holds no references. A text with no document at all (empty, or only comments)
// gives a null node. Within a mapping a repeated key keeps its first position and its last
// value. Throws YamlLoadError naming the problem (with the line and column for syntax
// errors) for: invalid UTF-8, a syntax error, more than one document, an alias to an
// unknown or unfinished anchor, a non-scalar mapping key, a bad merge value, an unsupported
// tag, a scalar its type cannot hold, and any input beyond `limits`.
YamlNode load_yaml_text(std::string_view text, const YamlLimits& limits = {});

// Reads the recipe file at `path` and loads it with load_yaml_text.
// Throws base::FastbootYamlNotFoundException (detail "<path> not exist") when nothing is
// at `path`, and base::FastbootYamlLoadException (detail "<path> load error!") when it
// cannot be read or loaded; the underlying reason ("<path>: <reason>") is then written as an
// error to the general diagnostic log, since the job's message carries the fixed detail only.
YamlNode load_recipe_file(const std::filesystem::path& path);

}  // namespace orvek::recipe
