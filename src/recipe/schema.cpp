#include "recipe/schema.h"

#include <cmath>
#include <stdexcept>

namespace orvek::recipe {

// One node of a schema. The type decides which of the other members are read; the rest keep their
// defaults.
struct Schema::Rule {
  enum class Type { text, boolean, integer, floating, number, list, mapping, one_of };

  Type type = Type::text;
  double minimum = 0;            // number
  std::vector<Schema> children;  // the item of a list, the alternatives of one_of
  std::vector<Field> fields;     // mapping
  std::string what;              // one_of
};

namespace {

using Rule = Schema::Rule;
using Type = Rule::Type;

// Longest value, in bytes, that a message quotes in full; a longer one is cut here and gets "..."
// appended.
constexpr std::size_t MAX_SHOWN_VALUE = 40;

// One step of a location: a mapping key, or a list index when `is_index`.
struct Segment {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

using Path = std::vector<Segment>;

std::string path_text(const Path& path, std::size_t length) {
  if (length == 0) return "recipe";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const Segment& s = path[i];
    if (s.is_index) {
      out.append("[").append(std::to_string(s.index)).append("]");
    } else {
      out.append(i ? "." : "").append(s.key);
    }
  }
  return out;
}

// "actions[2]" for an item, "actions[2].flash: partition" for a key, "recipe" for the root:
// the subject of a sentence about the value at `path`.
std::string subject(const Path& path) {
  if (path.empty() || path.back().is_index) return path_text(path, path.size());
  return path_text(path, path.size() - 1) + ": " + path.back().key;
}

const char* type_phrase(Type type) {
  switch (type) {
    case Type::text: return "text";
    case Type::boolean: return "a boolean";
    case Type::integer: return "an integer";
    case Type::floating: return "a floating-point number";
    case Type::number: return "a number";
    case Type::list: return "a list";
    case Type::mapping:
    // The alternatives of one_of are themselves mappings, so both types ask for the same thing.
    case Type::one_of: return "a mapping";
  }
  // Not reached for the enumerators above. With no default label, a compiler can warn when a new
  // type is not handled.
  return "?";
}

std::string describe_value(const YamlNode& node) {
  std::string out = YamlNode::kind_name(node.kind());
  // A container could be very long and a null has nothing to add, so these are described by their
  // kind alone.
  if (node.is_scalar() && !node.is_null()) {
    std::string shown = node.to_flow();
    if (shown.size() > MAX_SHOWN_VALUE) shown = shown.substr(0, MAX_SHOWN_VALUE) + "...";
    out += " " + shown;
  }
  return out;
}

std::string key_text(const YamlNode& key) { return key.is_text() ? "'" + key.as_text() + "'" : key.to_flow(); }

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "'" : ", '") + key + "'";
  return out;
}

bool has_type(const YamlNode& node, Type type) {
  switch (type) {
    case Type::text: return node.is_text();
    case Type::boolean: return node.is_boolean();
    case Type::integer: return node.is_integer();
    case Type::floating: return node.is_floating();
    case Type::number: return node.is_integer() || node.is_floating();
    case Type::list: return node.is_sequence();
    case Type::mapping:
    case Type::one_of: return node.is_mapping();
  }
  return false;
}

// The node must already be known to be a number. Integers beyond 2^53 may be rounded, which
// matters only for a minimum of that size.
double number_value(const YamlNode& node) {
  return node.is_integer() ? static_cast<double>(node.as_integer()) : node.as_floating();
}

// Recursion follows the rules, not the document, so its depth is bounded by the nesting of the
// schema. When check returns, path_ is as it was on entry; check_one_of relies on this to try
// alternatives one after another from the same location.
class Checker {
 public:
  std::optional<std::string> check(const Rule& rule, const YamlNode& node) {
    // Comes before the dispatch because the methods below call as_sequence, as_mapping or
    // number_value without testing the type again.
    if (!has_type(node, rule.type)) {
      return subject(path_) + " must be " + type_phrase(rule.type) + ", found " + describe_value(node);
    }
    switch (rule.type) {
      case Type::number: return check_minimum(rule, node);
      case Type::list: return check_list(rule, node);
      case Type::mapping: return check_mapping(rule, node);
      case Type::one_of: return check_one_of(rule, node);
      // The plain scalar types have no condition beyond their type.
      default: return std::nullopt;
    }
  }

 private:
  std::optional<std::string> check_minimum(const Rule& rule, const YamlNode& node) const {
    // Written as >= so that a NaN, for which every such comparison is false, ends up refused.
    // Testing for < instead would let it through.
    if (number_value(node) >= rule.minimum) return std::nullopt;
    return subject(path_) + " must be at least " + number_text(rule.minimum);
  }

  static std::string number_text(double value) {
    // Prints a whole minimum such as 1.0 as "1". The size limit is tested before the cast and
    // keeps the value within the range of long long.
    if (value == std::floor(value) && std::abs(value) < 1e15) {
      return std::to_string(static_cast<long long>(value));
    }
    return YamlNode::floating(value).to_flow();
  }

  std::optional<std::string> check_list(const Rule& rule, const YamlNode& node) {
    const auto& items = node.as_sequence();
    for (std::size_t i = 0; i < items.size(); ++i) {
      path_.push_back({{}, i, true});
      auto problem = check(rule.children.front().rule(), items[i]);
      // The problem text already contains the location, so the segment can go before the result is
      // examined.
      path_.pop_back();
      if (problem) return problem;
    }
    return std::nullopt;
  }

  // Unknown keys first (in document order), then missing ones (in schema order), then the
  // values present (in document order).
  std::optional<std::string> check_mapping(const Rule& rule, const YamlNode& node) {
    const std::string where = path_text(path_, path_.size());
    const auto& pairs = node.as_mapping();
    for (const auto& [key, value] : pairs) {
      if (!field_for(rule, key)) return where + ": unknown key " + key_text(key);
    }
    for (const auto& field : rule.fields) {
      if (field.required && !node.find(field.key)) {
        return where + ": missing key '" + field.key + "'";
      }
    }
    for (const auto& [key, value] : pairs) {
      // The first loop has returned for keys that are not texts or have no field, so as_text and
      // the pointer from field_for can be used here without a test.
      path_.push_back({key.as_text(), 0, false});
      auto problem = check(field_for(rule, key)->value.rule(), value);
      path_.pop_back();
      if (problem) return problem;
    }
    return std::nullopt;
  }

  static const Field* field_for(const Rule& rule, const YamlNode& key) {
    if (!key.is_text()) return nullptr;
    for (const auto& field : rule.fields) {
      if (field.key == key.as_text()) return &field;
    }
    return nullptr;
  }

  // Fits when any alternative fits. Otherwise the selectors present say which alternative
  // was meant: with exactly one, its problem is the one reported.
  std::optional<std::string> check_one_of(const Rule& rule, const YamlNode& node) {
    std::vector<std::string> all_selectors;
    std::vector<std::string> present;
    const Rule* meant = nullptr;
    for (const auto& alternative : rule.children) {
      const Rule& alt = alternative.rule();
      // The problem is dropped at this point, since it is not yet known whether this alternative
      // was the one meant.
      if (!check(alt, node)) return std::nullopt;
      // one_of refuses alternatives without fields, so front() exists.
      const std::string& selector = alt.fields.front().key;
      all_selectors.push_back(selector);
      if (node.find(selector)) {
        present.push_back(selector);
        meant = &alt;
      }
    }
    const std::string where = path_text(path_, path_.size());
    // With time units as alternatives, {hours: 1, minutes: 5} fits neither, as each refuses the
    // other's key, and the message lists 'hours', 'minutes' instead of calling one of them
    // unknown.
    if (present.size() > 1) return where + ": has more than one " + rule.what + ": " + quoted_list(present);
    // This alternative failed in the loop above, so checking it again yields its problem text.
    if (present.size() == 1) return check(*meant, node);
    std::string problem = where + ": has no " + rule.what + " (one of " + quoted_list(all_selectors) + ")";
    if (!node.as_mapping().empty()) {
      std::string found;
      for (const auto& [key, value] : node.as_mapping()) {
        found += (found.empty() ? "" : ", ") + key_text(key);
      }
      problem += ", found " + found;
    }
    return problem;
  }

  Path path_;
};

Schema::Rule make_rule(Type type) {
  Schema::Rule rule;
  rule.type = type;
  return rule;
}

}  // namespace

Schema Schema::text() { return Schema(std::make_shared<const Rule>(make_rule(Type::text))); }
Schema Schema::boolean() { return Schema(std::make_shared<const Rule>(make_rule(Type::boolean))); }
Schema Schema::integer() { return Schema(std::make_shared<const Rule>(make_rule(Type::integer))); }
Schema Schema::floating() { return Schema(std::make_shared<const Rule>(make_rule(Type::floating))); }

Schema Schema::number_at_least(double minimum) {
  Rule rule = make_rule(Type::number);
  rule.minimum = minimum;
  return Schema(std::make_shared<const Rule>(std::move(rule)));
}

Schema Schema::list_of(Schema item) {
  Rule rule = make_rule(Type::list);
  rule.children.push_back(std::move(item));
  return Schema(std::make_shared<const Rule>(std::move(rule)));
}

// The order of the fields matters: missing keys are reported in this order, and one_of takes the
// first field as the selector.
Schema Schema::mapping(std::vector<Field> fields) {
  Rule rule = make_rule(Type::mapping);
  rule.fields = std::move(fields);
  return Schema(std::make_shared<const Rule>(std::move(rule)));
}

Schema Schema::one_of(std::string what, std::vector<Schema> alternatives) {
  // Checked while the schema is built, because check_one_of reads the first field of an
  // alternative without looking.
  for (const auto& alternative : alternatives) {
    if (alternative.rule().type != Type::mapping || alternative.rule().fields.empty()) {
      throw std::logic_error("one_of takes mapping schemas with a selector field");
    }
  }
  Rule rule = make_rule(Type::one_of);
  rule.what = std::move(what);
  rule.children = std::move(alternatives);
  return Schema(std::make_shared<const Rule>(std::move(rule)));
}

Schema Schema::extended(std::vector<Field> fields) const {
  if (rule_->type != Type::mapping) throw std::logic_error("only a mapping schema extends");
  // Works on a copy, so this schema and others that share its rule stay unchanged. An added field
  // does not replace an earlier one with the same key, because field_for stops at the first match.
  Rule rule = *rule_;
  for (auto& field : fields) rule.fields.push_back(std::move(field));
  return Schema(std::make_shared<const Rule>(std::move(rule)));
}

// A new Checker starts with an empty path, which the messages show as "recipe".
std::optional<std::string> Schema::first_problem(const YamlNode& node) const { return Checker().check(*rule_, node); }

}  // namespace orvek::recipe
