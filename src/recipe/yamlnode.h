// The loaded form of a YAML document: a plain value tree that owns all of its children.
// Scalars carry their YAML 1.1 type (null, boolean, integer, floating-point number,
// timestamp, text); mappings keep their pairs in document order and their keys typed,
// so the key `1` is the integer 1 and not the text "1".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvek::recipe {

// A date, or a date and a time of day, as a YAML 1.1 timestamp writes it.
struct YamlTimestamp {
  int year = 1;
  int month = 1;
  int day = 1;
  bool has_time = false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Offset from UTC in minutes; absent when the text names no zone.
  std::optional<int> utc_offset_minutes;
  // The scalar exactly as the document wrote it.
  std::string text;

  bool operator==(const YamlTimestamp&) const = default;
};

// Raised when a node is read as a kind it is not (as_text() on an integer, and so on).
class YamlKindError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class YamlNode {
 public:
  enum class Kind { null, boolean, integer, floating, timestamp, text, sequence, mapping };

  using Sequence = std::vector<YamlNode>;
  // Pairs in document order. Keys are scalars and unique within one mapping.
  using Mapping = std::vector<std::pair<YamlNode, YamlNode>>;

  // A null node.
  YamlNode() = default;

  static YamlNode null();
  static YamlNode boolean(bool value);
  static YamlNode integer(std::int64_t value);
  static YamlNode floating(double value);
  static YamlNode timestamp(YamlTimestamp value);
  static YamlNode text(std::string value);
  static YamlNode sequence(Sequence items = {});
  static YamlNode mapping(Mapping pairs = {});

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_boolean() const { return kind() == Kind::boolean; }
  bool is_integer() const { return kind() == Kind::integer; }
  bool is_floating() const { return kind() == Kind::floating; }
  bool is_timestamp() const { return kind() == Kind::timestamp; }
  bool is_text() const { return kind() == Kind::text; }
  bool is_sequence() const { return kind() == Kind::sequence; }
  bool is_mapping() const { return kind() == Kind::mapping; }
  bool is_scalar() const { return !is_sequence() && !is_mapping(); }

  // The value of a node of that kind. Each throws YamlKindError for any other kind
  // (as_boolean() is false for nothing but a boolean: an integer is not a boolean).
  bool as_boolean() const;
  std::int64_t as_integer() const;
  double as_floating() const;
  const YamlTimestamp& as_timestamp() const;
  const std::string& as_text() const;
  const Sequence& as_sequence() const;
  Sequence& as_sequence();
  const Mapping& as_mapping() const;
  Mapping& as_mapping();

  // Number of items of a sequence or pairs of a mapping; throws YamlKindError otherwise.
  std::size_t size() const;

  // The value under the text key `key` of a mapping, or nullptr when the mapping has no
  // such text key (a non-text key never matches). Throws YamlKindError when not a mapping.
  // The pointer stays valid until the mapping is changed.
  const YamlNode* find(std::string_view key) const;
  YamlNode* find(std::string_view key);

  // Puts `value` under the text key `key` of a mapping: replaces the value in place when
  // the key is there, else appends the pair. Throws YamlKindError when not a mapping.
  void set(std::string_view key, YamlNode value);

  // Deep equality: same kind and equal values, mappings pair by pair in order.
  // Floating-point values compare as numbers (a NaN equals nothing).
  bool operator==(const YamlNode& other) const;

  // A one-line flow rendering for messages and test output, e.g. {a: 1, b: [x, 'y z']}.
  std::string to_flow() const;

  // "null", "boolean", "integer", "floating-point number", "timestamp", "text", "list", "mapping".
  static const char* kind_name(Kind kind);

 private:
  template <typename T>
  static YamlNode make(T value);

  std::variant<std::monostate, bool, std::int64_t, double, YamlTimestamp, std::string, Sequence, Mapping> value_;
};

}  // namespace orvek::recipe
