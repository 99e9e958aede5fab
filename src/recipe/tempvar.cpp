/*
 * Looks names up without inserting, so asking for an unknown name changes nothing.
 */
#include "recipe/tempvar.h"

namespace orvek::recipe {

TempVar temp;

std::optional<VarValue> TempVar::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvek::recipe
