// A small declarative schema language for loaded YAML documents: scalar types, lists,
// closed mappings (every key named, the rest refused) and alternatives between mappings.
// A Schema is an immutable value; copies share their rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recipe/yamlnode.h"

namespace orvek::recipe {

struct Field;

class Schema {
 public:
  // Scalars. A boolean is not an integer, and an integer is not a floating-point number.
  static Schema text();
  static Schema boolean();
  static Schema integer();
  static Schema floating();
  // An integer or a floating-point number not less than `minimum` (a NaN is less).
  static Schema number_at_least(double minimum);

  // A list whose every item fits `item`; an empty list fits.
  static Schema list_of(Schema item);

  // A mapping holding every required field, no key outside `fields`, and for each key present
  // a value that fits its field (a null fits no scalar type).
  static Schema mapping(std::vector<Field> fields);

  // A mapping that fits at least one of `alternatives`, tried in order. Each alternative is a
  // mapping schema whose first field is its selector: the key that says which alternative the
  // writer meant, so that a problem can be reported against that alternative. `what` names
  // the selectors in messages ("step kind").
  static Schema one_of(std::string what, std::vector<Schema> alternatives);

  // This mapping schema with `fields` added after its own.
  // Throws std::logic_error when this is not a mapping schema.
  Schema extended(std::vector<Field> fields) const;

  // The text that says where the first problem of `node` is and what it is, or nothing when
  // `node` fits. Locations read like actions[2].flash; the document itself is "recipe".
  // Examples: "actions[2].flash: missing key 'partition'",
  //           "actions[0].getvar.timeout: seconds must be at least 1",
  //           "recipe: version must be a floating-point number, found integer 1".
  std::optional<std::string> first_problem(const YamlNode& node) const;

  // The rule behind this schema, for the checker.
  struct Rule;
  const Rule& rule() const { return *rule_; }

 private:
  explicit Schema(std::shared_ptr<const Rule> rule) : rule_(std::move(rule)) {}

  std::shared_ptr<const Rule> rule_;
};

struct Field {
  std::string key;
  bool required = false;
  Schema value;
};

inline Field required(std::string key, Schema value) { return {std::move(key), true, std::move(value)}; }
inline Field optional(std::string key, Schema value) { return {std::move(key), false, std::move(value)}; }

}  // namespace orvek::recipe
