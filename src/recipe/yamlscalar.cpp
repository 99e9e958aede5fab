/*
 * Turns the text of one YAML scalar into a typed YamlNode. For numbers, a matches_* check first
 * decides whether the text has the type's form, then construct_int or construct_float computes the
 * value and relies on that check; parse_timestamp does both steps at once. resolve_plain_scalar
 * tries the forms in turn and falls back to text, while construct_tagged_scalar goes straight to
 * the type its tag names. A text with the right form but no value raises YamlLoadError through
 * bad_scalar instead of becoming a text.
 */
#include "recipe/yamlscalar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "recipe/yamlerror.h"

// The forms below are matched by hand rather than with std::regex: the standard engine
// recurses per character and would overflow the stack on a long hostile scalar.
namespace orvek::recipe {

namespace {

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";
constexpr int BASE_60 = 60;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text == word) return true;
  }
  return false;
}

std::string_view strip_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-') ? s.substr(1) : s; }

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Matches (:[0-5]?[0-9])+ from `pos` up to `end_char` (or the end when it is 0) and gives the
// position reached, or npos when the groups are malformed.
std::size_t match_sexagesimal_groups(std::string_view s, std::size_t pos, char end_char) {
  bool any = false;
  while (pos < s.size() && s[pos] == ':') {
    std::size_t run = 0;
    while (pos + 1 + run < s.size() && is_digit(s[pos + 1 + run])) ++run;
    // One digit may be 0 to 9, but two digits must stay below 60, so 1:5 and 1:59 pass while 1:60
    // and 1:005 fail.
    if (run == 0 || run > 2 || (run == 2 && s[pos + 1] > '5')) return std::string_view::npos;
    pos += 1 + run;
    any = true;
  }
  if (!any) return std::string_view::npos;
  // Ending here is a match only for a caller that asked for the end: matches_int takes 1:30, while
  // matches_float needs the '.' after the groups.
  if (pos == s.size()) return end_char == 0 ? pos : std::string_view::npos;
  return s[pos] == end_char ? pos : std::string_view::npos;
}

bool is_sexagesimal_head(std::string_view rest, char first_min) {
  return !rest.empty() && rest[0] >= first_min && rest[0] <= '9';
}

bool matches_int(std::string_view s) {
  auto rest = strip_sign(s);
  if (rest.empty()) return false;
  auto digits_or_underscore = [](char c) { return is_digit(c) || c == '_'; };
  // A bare 0b or 0x is too short for these two branches, falls to the octal test and fails there
  // on its letter. An underscore alone after the prefix passes and is refused later by
  // checked_digits.
  if (rest.size() > 2 && rest.substr(0, 2) == "0b") {
    return all_of(rest.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (rest.size() > 2 && rest.substr(0, 2) == "0x") {
    return all_of(rest.substr(2), [](char c) { return is_hex(c) || c == '_'; });
  }
  // A leading zero means octal and nothing else: 08 fails on its 8 and 0:30 on its colon, so
  // neither is an integer.
  if (rest[0] == '0') {
    return rest.size() == 1 || all_of(rest.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (!is_sexagesimal_head(rest, '1')) return false;
  std::size_t pos = 1;
  while (pos < rest.size() && digits_or_underscore(rest[pos])) ++pos;
  if (pos == rest.size()) return true;
  return match_sexagesimal_groups(rest, pos, 0) != std::string_view::npos;
}

bool matches_exponent(std::string_view s) {
  // [eE][-+][0-9]+, or nothing.
  if (s.empty()) return true;
  // Three characters at least, because all_of accepts an empty run of digits. The sign is
  // required, which is why 1.0e3 is a text.
  return s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') && (s[1] == '+' || s[1] == '-') && all_of(s.substr(2), is_digit);
}

// The base-10 form as the YAML 1.1 type repository writes it:
//   [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?
// A fraction takes digits and dots but no underscore, so "._5" and "._" are texts, while
// "." and "1.2.3" have the form of a float and no value (construct_float refuses them).
bool matches_decimal_float(std::string_view s) {
  const auto rest = strip_sign(s);
  std::size_t pos = 0;
  if (pos < rest.size() && is_digit(rest[pos])) {
    while (pos < rest.size() && (is_digit(rest[pos]) || rest[pos] == '_')) ++pos;
  }
  if (pos == rest.size() || rest[pos] != '.') return false;
  ++pos;
  while (pos < rest.size() && (is_digit(rest[pos]) || rest[pos] == '.')) ++pos;
  return matches_exponent(rest.substr(pos));
}

bool matches_float(std::string_view s) {
  // NaN is compared with any sign still on and infinity without it, so -.inf is a float but -.nan
  // is a text.
  if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  auto rest = strip_sign(s);
  if (is_one_of(rest, {".inf", ".Inf", ".INF"})) return true;
  if (matches_decimal_float(s)) return true;
  // Base 60 with a fractional part: [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  if (rest.empty() || !is_digit(rest[0])) return false;
  std::size_t pos = 1;
  while (pos < rest.size() && (is_digit(rest[pos]) || rest[pos] == '_')) ++pos;
  // In 1:30.5 the groups run from index 1 to the dot at index 4, and the last check sees only the
  // 5. An empty fraction passes too, because all_of is true for an empty text.
  pos = match_sexagesimal_groups(rest, pos, '.');
  if (pos == std::string_view::npos) return false;
  return all_of(rest.substr(pos + 1), [](char c) { return is_digit(c) || c == '_'; });
}

[[noreturn]] void bad_scalar(std::string_view type, std::string_view text) {
  throw YamlLoadError("cannot read '" + std::string(text) + "' as " + std::string(type));
}

std::int64_t checked_digits(std::string_view digits, int base, std::string_view original) {
  // Reached by 0b_ and 0x_, whose digits vanish with the underscores. The message shows
  // `original`, the scalar as written.
  if (digits.empty()) bad_scalar("an integer", original);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // std::from_chars reports a value beyond 64 unsigned bits in ec and leftover characters through
  // end. The last test narrows the range to what std::int64_t holds, so the cast below keeps the
  // value.
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    bad_scalar("a 64-bit integer", original);
  }
  return static_cast<std::int64_t>(value);
}

std::int64_t sexagesimal_int(const std::string& digits, std::string_view original) {
  std::int64_t value = 0;
  std::size_t start = 0;
  // For 1:30 the value goes from 0 to 1, then to 1 * 60 + 30 = 90. After the last part, start is
  // one past the size, which ends the loop.
  while (start <= digits.size()) {
    std::size_t colon = digits.find(':', start);
    if (colon == std::string::npos) colon = digits.size();
    auto part = checked_digits(std::string_view(digits).substr(start, colon - start), 10, original);
    if (__builtin_mul_overflow(value, BASE_60, &value) || __builtin_add_overflow(value, part, &value)) {
      bad_scalar("a 64-bit integer", original);
    }
    start = colon + 1;
  }
  return value;
}

YamlNode construct_int(std::string_view text) {
  std::string value = without_underscores(text);
  const bool negative = !value.empty() && value[0] == '-';
  std::string_view digits = strip_sign(value);
  std::int64_t magnitude = 0;
  if (digits.substr(0, 2) == "0b") {
    magnitude = checked_digits(digits.substr(2), 2, text);
  } else if (digits.substr(0, 2) == "0x") {
    magnitude = checked_digits(digits.substr(2), 16, text);
  } else if (digits.find(':') != std::string_view::npos) {
    magnitude = sexagesimal_int(std::string(digits), text);
  } else if (digits.size() > 1 && digits[0] == '0') {
    // Drops the leading zero: 017 is read as 17 in base 8, giving 15. A lone 0 takes the decimal
    // branch, as nothing would be left to parse here.
    magnitude = checked_digits(digits.substr(1), 8, text);
  } else {
    magnitude = checked_digits(digits, 10, text);
  }
  // Negating cannot overflow, since the magnitude lies between 0 and the largest std::int64_t.
  return YamlNode::integer(negative ? -magnitude : magnitude);
}

double decimal_double(std::string_view digits, std::string_view original) {
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: 1.2.3 stops after 1.2 and is refused, and a lone dot holds no
  // number at all.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    bad_scalar("a floating-point number", original);
  }
  if (ec == std::errc::result_out_of_range) {
    // Too large overflows to infinity and too small to zero, as a float reader would.
    value = std::abs(value) >= 1 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

YamlNode construct_float(std::string_view text) {
  std::string value = without_underscores(text);
  // Lower case lets .Inf and .INF meet the one spelling compared below. The cast is needed because
  // std::tolower is undefined for negative char values.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The sign is multiplied in at the end, so -0.0 stays a negative zero and -1:30.5 negates the
  // whole sum, not just its first part.
  const double sign = !value.empty() && value[0] == '-' ? -1.0 : 1.0;
  std::string_view body = strip_sign(value);
  if (body == ".inf") return YamlNode::floating(sign * std::numeric_limits<double>::infinity());
  if (body == ".nan") return YamlNode::floating(std::numeric_limits<double>::quiet_NaN());
  if (body.find(':') == std::string_view::npos) {
    return YamlNode::floating(sign * decimal_double(body, text));
  }
  double total = 0;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t colon = body.find(':', start);
    if (colon == std::string_view::npos) colon = body.size();
    // 1:30.5 gives 1, then 1 * 60 + 30.5 = 90.5.
    total = total * BASE_60 + decimal_double(body.substr(start, colon - start), text);
    start = colon + 1;
  }
  return YamlNode::floating(sign * total);
}

// Reads 1 or 2 digits ("max_digits") at `pos`; advances `pos`. Gives -1 when none.
int read_number(std::string_view s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits) {
  std::size_t count = 0;
  int value = 0;
  // Digits beyond max_digits stay unread: for 20011-1-1 the year reads as 2001, and
  // parse_timestamp then fails on the 1 where it wants a '-'.
  while (count < max_digits && pos < s.size() && is_digit(s[pos])) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++count;
  }
  return count >= min_digits ? value : -1;
}

bool expect_char(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

// Time of day after the date: (T|t|[ \t]+)HH?:MM:SS(.F*)?([ \t]*(Z|[-+]H?H(:MM)?))?
bool parse_time_of_day(std::string_view s, std::size_t pos, YamlTimestamp& ts) {
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't')) {
    ++pos;
  } else {
    std::size_t blanks = pos;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos == blanks) return false;
  }
  ts.hour = read_number(s, pos, 1, 2);
  if (ts.hour < 0 || !expect_char(s, pos, ':')) return false;
  ts.minute = read_number(s, pos, 2, 2);
  if (ts.minute < 0 || !expect_char(s, pos, ':')) return false;
  ts.second = read_number(s, pos, 2, 2);
  if (ts.second < 0) return false;
  if (expect_char(s, pos, '.')) {
    std::string fraction;
    while (pos < s.size() && is_digit(s[pos])) fraction += s[pos++];
    // Cut or padded to six digits so that it counts microseconds: .10 becomes 100000 and .1234567
    // becomes 123456, without rounding. A dot with no digits gives 0.
    fraction = fraction.substr(0, 6);
    fraction.resize(6, '0');
    ts.microsecond = std::stoi(fraction);
  }
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  if (pos == s.size()) return s.back() != ' ' && s.back() != '\t';
  if (s[pos] == 'Z') {
    ts.utc_offset_minutes = 0;
    return pos + 1 == s.size();
  }
  if (s[pos] != '+' && s[pos] != '-') return false;
  const int sign = s[pos++] == '-' ? -1 : 1;
  const int tz_hour = read_number(s, pos, 1, 2);
  if (tz_hour < 0) return false;
  int tz_minute = 0;
  if (expect_char(s, pos, ':')) {
    tz_minute = read_number(s, pos, 2, 2);
    if (tz_minute < 0) return false;
  }
  // The sign covers hours and minutes together: -05:30 gives -(5 * 60 + 30) = -330.
  ts.utc_offset_minutes = sign * (tz_hour * 60 + tz_minute);
  return pos == s.size();
}

// Gives the timestamp when `s` has a timestamp's form; throws when that form names no
// real date or time.
std::optional<YamlTimestamp> parse_timestamp(std::string_view s) {
  YamlTimestamp ts;
  ts.text = std::string(s);
  std::size_t pos = 0;
  ts.year = read_number(s, pos, 4, 4);
  if (ts.year < 0 || !expect_char(s, pos, '-')) return std::nullopt;
  ts.month = read_number(s, pos, 1, 2);
  if (ts.month < 0 || !expect_char(s, pos, '-')) return std::nullopt;
  ts.day = read_number(s, pos, 1, 2);
  if (ts.day < 0) return std::nullopt;
  // With a time of day, one-digit months and days are accepted, so 2001-1-1 1:00:00 is a timestamp
  // while 2001-1-1 is not.
  if (pos == s.size()) {
    if (s.size() != 10) return std::nullopt;  // a bare date takes two-digit month and day
  } else if (!parse_time_of_day(s, pos, ts)) {
    return std::nullopt;
  } else {
    ts.has_time = true;
  }
  // The month tests must come before days_in_month, which uses the month as an array index. Year
  // 0000 has the form but is refused here.
  const bool valid_date =
      ts.year >= 1 && ts.month >= 1 && ts.month <= 12 && ts.day >= 1 && ts.day <= days_in_month(ts.year, ts.month);
  const bool valid_time = ts.hour < 24 && ts.minute < 60 && ts.second < 60;
  constexpr int DAY_MINUTES = 24 * 60;
  // +23:59 is 1439 minutes and passes; +24 is 1440 and is refused.
  const bool valid_zone = !ts.utc_offset_minutes || std::abs(*ts.utc_offset_minutes) < DAY_MINUTES;
  if (!valid_date || !valid_time || !valid_zone) bad_scalar("a timestamp", s);
  return ts;
}

bool is_null_word(std::string_view s) { return is_one_of(s, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> bool_word(std::string_view s) {
  if (is_one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (is_one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return false;
  }
  return std::nullopt;
}

YamlNode construct_tagged_bool(std::string_view text) {
  std::string lower(text);
  // Looser than the plain form: after lowering, a mixed spelling such as tRuE is a boolean under
  // the tag but a text without it.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto value = bool_word(lower)) return YamlNode::boolean(*value);
  bad_scalar("a boolean", text);
}

YamlNode construct_tagged_float(std::string_view text) {
  if (matches_float(text)) return construct_float(text);
  auto rest = strip_sign(text);
  // Whole numbers are accepted under the float tag although they lack a dot. They are read in base
  // 10, so 017 gives 17.0 here but 15 as a plain scalar.
  if (!rest.empty() && is_digit(rest[0]) && all_of(rest, [](char c) { return is_digit(c) || c == '_'; })) {
    return construct_float(std::string(text) + ".");
  }
  bad_scalar("a floating-point number", text);
}

}  // namespace

// The first form that matches settles the type. If its constructor then throws, the later forms
// are not tried.
YamlNode resolve_plain_scalar(std::string_view text) {
  if (is_null_word(text)) return YamlNode::null();
  if (auto value = bool_word(text)) return YamlNode::boolean(*value);
  if (matches_int(text)) return construct_int(text);
  if (matches_float(text)) return construct_float(text);
  if (auto ts = parse_timestamp(text)) return YamlNode::timestamp(std::move(*ts));
  return YamlNode::text(std::string(text));
}

YamlNode construct_tagged_scalar(std::string_view tag, std::string_view text) {
  if (tag == "!") return YamlNode::text(std::string(text));
  if (tag.substr(0, TAG_PREFIX.size()) != TAG_PREFIX) {
    throw YamlLoadError("unsupported tag " + std::string(tag));
  }
  const auto type = tag.substr(TAG_PREFIX.size());
  if (type == "str") return YamlNode::text(std::string(text));
  // The text is ignored, so any scalar under the null tag becomes null.
  if (type == "null") return YamlNode::null();
  if (type == "bool") return construct_tagged_bool(text);
  if (type == "int") {
    if (!matches_int(text)) bad_scalar("an integer", text);
    return construct_int(text);
  }
  if (type == "float") return construct_tagged_float(text);
  if (type == "timestamp") {
    if (auto ts = parse_timestamp(text)) return YamlNode::timestamp(std::move(*ts));
    bad_scalar("a timestamp", text);
  }
  throw YamlLoadError("unsupported tag " + std::string(tag));
}

bool is_merge_key(std::string_view plain_text) { return plain_text == "<<"; }

}  // namespace orvek::recipe
