/*
 * Serialises a JSON tree by depth-first recursion, with every level appending to one shared
 * string.
 */
#include "driver/jsontext.h"

#include "base/jsontext.h"

namespace orvek::driver {
namespace {

void append_value(std::string& out, const recipe::Json& v) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += base::json_string(key);
      out += ": ";
      append_value(out, member);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Separators go before every element but the first, so an empty array gives [] and two
      // elements give [1, 2].
      if (i) out += ", ";
      append_value(out, v[i]);
    }
    out += ']';
  } else if (v.is_string()) {
    // get_ref reads the stored string in place, without a copy.
    out += base::json_string(v.get_ref<const std::string&>());
  } else {
    out += v.dump();  // numbers, true, false, null
  }
}

}  // namespace

std::string to_json_text(const recipe::Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace orvek::driver
