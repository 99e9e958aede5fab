// The recipe variable store: steps record outcomes (through `set`) and device answers (through
// `set_var`) under names that later skip conditions and partition-table patterns read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace orvek::recipe {

// A stored value: a boolean written through `set`, or a response text written through `set_var`.
using VarValue = std::variant<bool, std::string>;

class TempVar {
 public:
  // Replaces any earlier value of `name`.
  void set(const std::string& name, VarValue value) { values_[name] = std::move(value); }
  // The value last stored under `name`, or nothing when it was never stored.
  std::optional<VarValue> get(const std::string& name) const;
  // Only tests start over; a job never removes a value.
  void clear() { values_.clear(); }

 private:
  std::map<std::string, VarValue> values_;
};

// The process's one store, empty at start; a process runs one job. Main thread only.
extern TempVar temp;

}  // namespace orvek::recipe
