// YAML 1.1 typing of scalars, read through the loader as the value of one mapping key.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "recipe/yamlloader.h"

namespace orvek::recipe {
namespace {

using N = YamlNode;

// Loads the scalar as the value of key v and returns a copy, since the document ends with this
// call. An empty scalar leaves the key without a value, which loads as null. A load error passes
// through to the caller, which the failure tests depend on.
N value_of(const std::string& scalar) {
  N doc = load_yaml_text("v: " + scalar + "\n");
  const N* v = doc.find("v");
  if (!v) throw std::runtime_error("no v in " + doc.to_flow());
  return *v;
}

// Builds a date without a time of day. The text is the scalar as written, which the node keeps
// beside the parsed fields.
YamlTimestamp date(int y, int m, int d, std::string text) {
  YamlTimestamp ts;
  ts.year = y;
  ts.month = m;
  ts.day = d;
  ts.text = std::move(text);
  return ts;
}

// The offset is in minutes east of UTC, so -5 hours is -300. Z gives 0, while nullopt means that
// no offset was written; the two are different values.
YamlTimestamp date_time(int y, int mo, int d, int h, int mi, int s, int us, std::optional<int> offset,
                        std::string text) {
  YamlTimestamp ts = date(y, mo, d, std::move(text));
  ts.has_time = true;
  ts.hour = h;
  ts.minute = mi;
  ts.second = s;
  ts.microsecond = us;
  ts.utc_offset_minutes = offset;
  return ts;
}

struct Case {
  std::string scalar;
  N expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The brackets make an empty scalar, or one with spaces or line breaks, visible in the failure
    // output.
    SCOPED_TRACE("scalar: [" + c.scalar + "]");
    N actual = value_of(c.scalar);
    EXPECT_EQ(actual, c.expected) << "got " << actual.to_flow() << " (" << N::kind_name(actual.kind()) << ")";
  }
}

// Only the listed spellings are null; other mixtures of upper and lower case stay text, and so
// does anything in quotes.
TEST(YamlScalar, Nulls) {
  expect_cases({{"~", N::null()},
                {"null", N::null()},
                {"Null", N::null()},
                {"NULL", N::null()},
                {"", N::null()},
                {"nULL", N::text("nULL")},
                {"'null'", N::text("null")},
                {"\"~\"", N::text("~")},
                {"None", N::text("None")}});
}

// Words are accepted in lower case, capitalized or in capitals. The single letters y and n stay
// text here, although YAML 1.1 lists them as booleans.
TEST(YamlScalar, Booleans) {
  for (const char* word : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    expect_cases({{word, N::boolean(true)}});
  }
  for (const char* word : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    expect_cases({{word, N::boolean(false)}});
  }
  expect_cases({{"y", N::text("y")},
                {"n", N::text("n")},
                {"Y", N::text("Y")},
                {"tRUE", N::text("tRUE")},
                {"yEs", N::text("yEs")},
                {"'yes'", N::text("yes")},
                {"\"off\"", N::text("off")}});
}

// Underscores are skipped and a leading 0 means octal, so 0_17 is 15. Since 8 is no octal digit,
// 08 falls back to text. Colons separate base-60 places: 190:20:30 is 190*3600 + 20*60 + 30 =
// 685230. Places after the first stop at 59, which makes 1:60 a text.
TEST(YamlScalar, Integers) {
  expect_cases({
      {"0", N::integer(0)},
      {"-12", N::integer(-12)},
      {"+1", N::integer(1)},
      {"1_000", N::integer(1000)},
      {"0b101", N::integer(5)},
      {"-0b101", N::integer(-5)},
      {"017", N::integer(15)},
      {"0_17", N::integer(15)},
      {"0x1F", N::integer(31)},
      {"0x1f", N::integer(31)},
      {"1:30", N::integer(90)},
      {"-1:30", N::integer(-90)},
      {"190:20:30", N::integer(685230)},
      {"9223372036854775807", N::integer(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775807", N::integer(-std::numeric_limits<std::int64_t>::max())},
      {"08", N::text("08")},
      {"0o17", N::text("0o17")},
      {"0b", N::text("0b")},
      {"0b102", N::text("0b102")},
      {"0xG", N::text("0xG")},
      {"1:60", N::text("1:60")},
      {"1,000", N::text("1,000")},
      {"'12'", N::text("12")},
      {"\"0x1F\"", N::text("0x1F")},
  });
}

// A float needs a point, and its exponent needs a sign, so 1e3 and 1.0e3 are texts while 1.0e+3 is
// 1000. Base 60 works here as well: 1:30.5 is 60 + 30.5 = 90.5.
TEST(YamlScalar, Floats) {
  expect_cases({
      {"1.0", N::floating(1.0)},
      {"1.", N::floating(1.0)},
      {".5", N::floating(0.5)},
      {"-0.0", N::floating(-0.0)},
      {"1.0e+3", N::floating(1000.0)},
      {"1.5E-2", N::floating(0.015)},
      {"1_000.5", N::floating(1000.5)},
      {"1:30.5", N::floating(90.5)},
      {".inf", N::floating(INFINITY)},
      {".Inf", N::floating(INFINITY)},
      {"+.INF", N::floating(INFINITY)},
      {"-.inf", N::floating(-INFINITY)},
      {"-.5", N::floating(-0.5)},
      {"+1.e+2", N::floating(100.0)},
      {"1e3", N::text("1e3")},
      {"1.0e3", N::text("1.0e3")},
      // A fraction holds digits and dots only: an underscore after the point makes a text.
      {"._5", N::text("._5")},
      {"._", N::text("._")},
      {"-._", N::text("-._")},
      {"1.0_1", N::text("1.0_1")},
      {"-.nan", N::text("-.nan")},
      {"'1.0'", N::text("1.0")},
  });
  // For doubles -0.0 == 0.0 holds, so equality cannot prove that the sign survived.
  EXPECT_TRUE(std::signbit(value_of("-0.0").as_floating()));
  // NaN is unequal to itself and cannot be checked through the table of expected values. The kind
  // is asserted first, so that as_floating is called on a floating-point node only.
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    SCOPED_TRACE(nan);
    N v = value_of(nan);
    ASSERT_TRUE(v.is_floating());
    EXPECT_TRUE(std::isnan(v.as_floating()));
  }
}

// The fraction is scaled to microseconds, so .10 and .1 both give 100000. The fields keep the
// local time as written, with the offset beside them: 21:59:43 at -05:00 is not shifted to UTC. A
// bare date needs two digits for month and day, so 2001-1-1 is a text.
TEST(YamlScalar, Timestamps) {
  expect_cases({
      {"2001-12-14", N::timestamp(date(2001, 12, 14, "2001-12-14"))},
      {"2001-12-14t21:59:43.10-05:00",
       N::timestamp(date_time(2001, 12, 14, 21, 59, 43, 100000, -300, "2001-12-14t21:59:43.10-05:00"))},
      {"2001-12-14 21:59:43.10 -5",
       N::timestamp(date_time(2001, 12, 14, 21, 59, 43, 100000, -300, "2001-12-14 21:59:43.10 -5"))},
      {"2001-12-15T02:59:43.1Z", N::timestamp(date_time(2001, 12, 15, 2, 59, 43, 100000, 0, "2001-12-15T02:59:43.1Z"))},
      {"2002-12-14 1:02:03", N::timestamp(date_time(2002, 12, 14, 1, 2, 3, 0, std::nullopt, "2002-12-14 1:02:03"))},
      {"2000-02-29", N::timestamp(date(2000, 2, 29, "2000-02-29"))},
      {"2001-1-1", N::text("2001-1-1")},
      {"2001-12-14x", N::text("2001-12-14x")},
      {"'2001-12-14'", N::text("2001-12-14")},
  });
}

// An explicit tag overrides both the quotes and the usual typing: !!int "12" is an integer and
// !!str 12 a text. A lone ! also forces text.
TEST(YamlScalar, ExplicitTags) {
  expect_cases({
      {"!!str 12", N::text("12")},
      {"!!str yes", N::text("yes")},
      {"! 12", N::text("12")},
      {"!!int \"12\"", N::integer(12)},
      {"!!float 1", N::floating(1.0)},
      {"!!float '1.5'", N::floating(1.5)},
      {"!!bool \"yes\"", N::boolean(true)},
      {"!!null ''", N::null()},
      {"!!timestamp 2001-12-14", N::timestamp(date(2001, 12, 14, "2001-12-14"))},
  });
}

// The literal form | keeps the final line break, whereas >- strips it. Neither is typed, so 12 and
// yes remain texts.
TEST(YamlScalar, BlockScalarsAreTexts) {
  expect_cases({{"|\n  12\n", N::text("12\n")}, {">-\n  yes\n", N::text("yes")}});
}

// A plain scalar that has the form of a type but no valid value is an error and does not fall back
// to text. 0x_ looks like a hexadecimal number without digits, and 2001-02-29 like a date that
// does not exist, whereas 2000-02-29 loads because 2000 was a leap year. Tags that the content
// cannot satisfy and unsupported tags fail in the same way.
TEST(YamlScalar, FormsWithoutAValueFailToLoad) {
  const char* cases[] = {
      "9223372036854775808",  // past 64 bits
      "0x_",                  // no digits
      "0b_",
      ".",  // the float form without a number
      "-.",
      "1.2.3",
      "..",
      "2001-02-29",  // no such day
      "2001-13-01",
      "0000-01-01",
      "2001-12-14 24:00:00",
      "2001-12-14 23:60:00",
      "2001-12-14 23:00:00 +24",
      "!!int abc",
      "!!bool maybe",
      "!!float x",
      "!!binary aGVsbG8=",
      "!custom x",
      "!!timestamp yesterday",
  };
  for (const char* scalar : cases) {
    SCOPED_TRACE(scalar);
    EXPECT_THROW(value_of(scalar), YamlLoadError);
  }
}

// Lookup by name matches text keys only. The key 1 loads as an integer, so find("1") returns null,
// while the quoted '2' is found.
TEST(YamlScalar, KeysAreTypedToo) {
  N doc = load_yaml_text("1: a\n'2': b\nyes: c\n~: d\n1.5: e\n");
  const N::Mapping expected = {{N::integer(1), N::text("a")},
                               {N::text("2"), N::text("b")},
                               {N::boolean(true), N::text("c")},
                               {N::null(), N::text("d")},
                               {N::floating(1.5), N::text("e")}};
  EXPECT_EQ(doc, N::mapping(expected)) << doc.to_flow();
  EXPECT_EQ(doc.find("1"), nullptr);
  // Has to be an ASSERT, because the next line dereferences the result.
  ASSERT_NE(doc.find("2"), nullptr);
  EXPECT_EQ(*doc.find("2"), N::text("b"));
}

}  // namespace
}  // namespace orvek::recipe
