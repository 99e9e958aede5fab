// YAML 1.1 typing of scalars. A plain (unquoted, untagged) scalar is typed by its form:
//   null       ~ null Null NULL and the empty scalar
//   boolean    yes Yes YES no No NO true True TRUE false False FALSE on On ON off Off OFF
//   integer    0, -12, +1, 1_000, 0b101, 017 (octal), 0x1F, 1:30 (base 60)
//   float      1.0, 1., .5, -.5, -0.0, 1.0e+3, 1:30.5 (base 60), .inf -.inf +.inf, .nan .NaN .NAN
//              (the patterns of the YAML 1.1 type repository: a fraction holds digits and dots)
//   timestamp  2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5
// and is a text otherwise (y, n, 08, 0o17, 1e3, 1.0e3, ._5, 1.0_1 are texts).
#pragma once

#include <string_view>

#include "recipe/yamlnode.h"

namespace orvek::recipe {

// The typed value of a plain scalar. Throws YamlLoadError when the text has the form of a
// type but names no value of it: 0b_ (no digits), "." and 1.2.3 (the float form without a
// number), 2001-02-30 (no such day), an integer beyond 64 bits.
YamlNode resolve_plain_scalar(std::string_view text);

// The value of a scalar carrying the explicit tag `tag` (a full tag such as
// "tag:yaml.org,2002:int"; "!" means text). Throws YamlLoadError for a tag outside
// str, int, float, bool, null and timestamp, or a text that the tag's type cannot read.
YamlNode construct_tagged_scalar(std::string_view tag, std::string_view text);

// True for the plain scalar "<<", the merge key.
bool is_merge_key(std::string_view plain_text);

}  // namespace orvek::recipe
