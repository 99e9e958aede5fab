/*
 * Implements the YAML value as a variant whose index is also its Kind. The factories fill it
 * through make, and the accessors check the kind first, so a mismatch raises YamlKindError with
 * both kinds named. Mappings are ordered lists of pairs: find scans them, set changes them in
 * place, and comparison and printing follow their order. to_flow gives the one-line form that
 * DocumentBuilder also uses to recognise repeated keys.
 */
#include "recipe/yamlnode.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace orvek::recipe {

namespace {

// The variant's alternatives follow the order of Kind.
static_assert(static_cast<int>(YamlNode::Kind::mapping) == 7);

[[noreturn]] void wrong_kind(YamlNode::Kind wanted, YamlNode::Kind actual) {
  throw YamlKindError(std::string("expected ") + YamlNode::kind_name(wanted) + ", found " +
                      YamlNode::kind_name(actual));
}

// std::to_chars gives the shortest digits that read back as the same double, whatever the locale.
// NaN and the infinities are handled first because YAML spells them differently.
std::string double_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Keep the text a float to a reader: 1 would read back as an integer.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// Quotes a text when read back as plain it would not be the same text.
std::string text_flow(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '/' || c == '.' ||
          static_cast<unsigned char>(c) >= 0x80)) {
      plain = false;
    }
  }
  // Only a text that starts with a letter may go bare: boot_a does, while 1.5, -x and the empty
  // text are quoted.
  if (plain && std::isalpha(static_cast<unsigned char>(text[0]))) return text;
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    // Doubling is the one escape that YAML's single quotes know: it's becomes 'it''s'.
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

}  // namespace

// The type T selects the variant's alternative and with it the node's kind, so each factory must
// pass exactly the type stored for its kind.
template <typename T>
YamlNode YamlNode::make(T value) {
  YamlNode node;
  node.value_ = std::move(value);
  return node;
}

YamlNode YamlNode::null() { return YamlNode(); }
YamlNode YamlNode::boolean(bool value) { return make(value); }
YamlNode YamlNode::integer(std::int64_t value) { return make(value); }
YamlNode YamlNode::floating(double value) { return make(value); }
YamlNode YamlNode::timestamp(YamlTimestamp value) { return make(std::move(value)); }
YamlNode YamlNode::text(std::string value) { return make(std::move(value)); }
YamlNode YamlNode::sequence(Sequence items) { return make(std::move(items)); }
YamlNode YamlNode::mapping(Mapping pairs) { return make(std::move(pairs)); }

// Holds only while Kind and the variant list their entries in the same order. The assertion above
// checks just the last number, so a new kind needs matching places in both, and a case in each
// switch below.
YamlNode::Kind YamlNode::kind() const { return static_cast<Kind>(value_.index()); }

bool YamlNode::as_boolean() const {
  if (!is_boolean()) wrong_kind(Kind::boolean, kind());
  return std::get<bool>(value_);
}

std::int64_t YamlNode::as_integer() const {
  if (!is_integer()) wrong_kind(Kind::integer, kind());
  return std::get<std::int64_t>(value_);
}

// Nothing is converted: an integer node throws here, so a caller that accepts both must test the
// kind first.
double YamlNode::as_floating() const {
  if (!is_floating()) wrong_kind(Kind::floating, kind());
  return std::get<double>(value_);
}

const YamlTimestamp& YamlNode::as_timestamp() const {
  if (!is_timestamp()) wrong_kind(Kind::timestamp, kind());
  return std::get<YamlTimestamp>(value_);
}

const std::string& YamlNode::as_text() const {
  if (!is_text()) wrong_kind(Kind::text, kind());
  return std::get<std::string>(value_);
}

const YamlNode::Sequence& YamlNode::as_sequence() const {
  if (!is_sequence()) wrong_kind(Kind::sequence, kind());
  return std::get<Sequence>(value_);
}

// The writable form lets the builder append items in place and move them out when merging.
YamlNode::Sequence& YamlNode::as_sequence() {
  if (!is_sequence()) wrong_kind(Kind::sequence, kind());
  return std::get<Sequence>(value_);
}

const YamlNode::Mapping& YamlNode::as_mapping() const {
  if (!is_mapping()) wrong_kind(Kind::mapping, kind());
  return std::get<Mapping>(value_);
}

YamlNode::Mapping& YamlNode::as_mapping() {
  if (!is_mapping()) wrong_kind(Kind::mapping, kind());
  return std::get<Mapping>(value_);
}

// Counts direct items or pairs, not nested nodes; a scalar throws, even a text or null.
std::size_t YamlNode::size() const {
  if (is_sequence()) return as_sequence().size();
  if (is_mapping()) return as_mapping().size();
  throw YamlKindError(std::string("expected a list or a mapping, found ") + kind_name(kind()));
}

// Only text keys can match, so find("1") passes over the integer key 1. An absent key gives
// nullptr, while a key with a null value gives a pointer to that null node; a node that is not a
// mapping throws.
const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& [k, v] : as_mapping()) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

// Casting const away is allowed because this overload is chosen only for a node that is not const.
YamlNode* YamlNode::find(std::string_view key) { return const_cast<YamlNode*>(std::as_const(*this).find(key)); }

// A replaced value keeps its pair's position; a new key goes to the end as a text. Throws on
// anything but a mapping.
void YamlNode::set(std::string_view key, YamlNode value) {
  if (YamlNode* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  as_mapping().emplace_back(text(std::string(key)), std::move(value));
}

// Kinds must agree, so integer 1 differs from floating 1.0. Mappings compare pair by pair in
// order: {a: 1, b: 2} is not equal to {b: 2, a: 1}. A NaN differs even from itself.
bool YamlNode::operator==(const YamlNode& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return as_boolean() == other.as_boolean();
    case Kind::integer: return as_integer() == other.as_integer();
    case Kind::floating: return as_floating() == other.as_floating();
    case Kind::timestamp: return as_timestamp() == other.as_timestamp();
    case Kind::text: return as_text() == other.as_text();
    case Kind::sequence: return as_sequence() == other.as_sequence();
    case Kind::mapping: return as_mapping() == other.as_mapping();
  }
  return false;
}

// Calls itself once for each nesting level, which max_depth bounds for loaded documents.
std::string YamlNode::to_flow() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return as_boolean() ? "true" : "false";
    case Kind::integer: return std::to_string(as_integer());
    case Kind::floating: return double_text(as_floating());
    case Kind::timestamp: return as_timestamp().text;
    case Kind::text: return text_flow(as_text());
    case Kind::sequence: {
      std::string out = "[";
      // The bracket alone has length 1, so a longer text means an item precedes and a separator is
      // due.
      for (const auto& item : as_sequence()) out += (out.size() > 1 ? ", " : "") + item.to_flow();
      return out + "]";
    }
    case Kind::mapping: {
      std::string out = "{";
      for (const auto& [k, v] : as_mapping()) {
        out += (out.size() > 1 ? ", " : "") + k.to_flow() + ": " + v.to_flow();
      }
      return out + "}";
    }
  }
  return {};
}

// These names go into YamlKindError messages, where a sequence is called a list.
const char* YamlNode::kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::integer: return "integer";
    case Kind::floating: return "floating-point number";
    case Kind::timestamp: return "timestamp";
    case Kind::text: return "text";
    case Kind::sequence: return "list";
    case Kind::mapping: return "mapping";
  }
  return "?";
}

}  // namespace orvek::recipe
