// The recipe check: every structural rule of fastboot.yaml, with the whole detail text.
#include <gtest/gtest.h>

#include <string>

#include "base/exceptions.h"
#include "recipe/schemas.h"
#include "recipe/yamlloader.h"

namespace orvek::recipe {
namespace {

// A recipe whose only step is `step` (a flow mapping), around a valid header.
std::string with_step(const std::string& step) { return "version: 1.0\nsupport: [dev]\nactions:\n  - " + step + "\n"; }

// The problem is only the detail part; expect_cases puts the fixed head of the message before it.
struct Case {
  const char* name;
  std::string yaml;
  std::string problem;  // empty: the recipe passes
};

// Runs each recipe through the loader and then the check. One helper covers both outcomes: an
// empty problem demands that the check returns, any other demands a refusal with exactly that
// detail.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading stays outside the try block, so a table entry that is not loadable YAML fails the
    // test with its own exception and cannot pass for a refusal by the check.
    const YamlNode doc = load_yaml_text(c.yaml);
    try {
      validate_yaml_data(doc);
      // Reached only when the check let the recipe through, so a case that names a problem fails
      // here.
      EXPECT_EQ(c.problem, "") << "passed";
    } catch (const base::FastbootYamlCheckException& error) {
      EXPECT_EQ(error.message(),
                "\n【Code】 20003\n【Reason】The flashing file is illegal. Please "
                "check the flashing package\n【Detail】" +
                    c.problem);
      // Needed beside the comparison above: a refusal with an empty detail would match an empty
      // problem, and only this line would catch it.
      EXPECT_NE(c.problem, "") << "refused with " << error.message();
    }
  }
}

// The check works on typed nodes. Version 1 loads as an integer and '1.0' as a text, so both are
// refused where 1.0 passes. Empty lists are accepted, but a key with nothing after it holds null,
// which is not a list. Messages print a text key in quotes and the integer key 3 without them.
TEST(RecipeSchema, TopLevel) {
  expect_cases({
      {"minimal", "version: 1.0\nsupport: []\nactions: []\n", ""},
      {"integer version", "version: 1\nsupport: []\nactions: []\n",
       "recipe: version must be a floating-point number, found integer 1"},
      {"quoted version", "version: '1.0'\nsupport: []\nactions: []\n",
       "recipe: version must be a floating-point number, found text '1.0'"},
      {"missing actions", "version: 1.0\nsupport: []\n", "recipe: missing key 'actions'"},
      {"extra key", "version: 1.0\nsupport: []\nactions: []\nname: x\n", "recipe: unknown key 'name'"},
      {"non-text key", "version: 1.0\nsupport: []\nactions: []\n3: x\n", "recipe: unknown key 3"},
      {"support holds an integer", "version: 1.0\nsupport: [a, 12]\nactions: []\n",
       "support[1] must be text, found integer 12"},
      {"support not a list", "version: 1.0\nsupport: dev\nactions: []\n",
       "recipe: support must be a list, found text dev"},
      {"actions null", "version: 1.0\nsupport: []\nactions:\n", "recipe: actions must be a list, found null"},
      {"empty document", "", "recipe must be a mapping, found null"},
      {"document is a list", "- 1\n", "recipe must be a mapping, found list"},
      {"document is a text", "hello\n", "recipe must be a mapping, found text hello"},
  });
}

TEST(RecipeSchema, StepElements) {
  expect_cases({
      {"every kind",
       "version: 1.0\nsupport: [a, b]\nactions:\n"
       "  - getvar: {timeout: {seconds: 5}, args: product, set_var: p, success: '^ok', fail: 'no'}\n"
       "  - oem: {timeout: {minutes: 1}, args: unlock, retry: 3, desc: go, skip_fail: yes}\n"
       "  - stage: {timeout: {hours: 2}, file: a.bin, must: false, match_in: x}\n"
       "  - flash: {timeout: {seconds: 10, skip: true}, partition: boot, file: boot.img, gzip_level: 2}\n"
       "  - multi_flash: {timeout: {minutes: 30}, relate_partition: ['emmc_{}.json'], set: done}\n"
       "  - multi_flash: {timeout: {minutes: 30}, relate_partition: [], relate_dts: dts.json}\n"
       "  - continue: {timeout: {seconds: 1}, skip_when: 'p == 1'}\n"
       "  - flash: {timeout: {seconds: 1.5}, partition: '12', file: x}\n",
       ""},
      {"two kinds in one element",
       with_step("{flash: {timeout: {seconds: 1}, partition: a, file: b}, oem: {timeout: {seconds: 1}, args: x}}"),
       "actions[0]: has more than one step kind: 'oem', 'flash'"},
      {"unknown kind", with_step("{reboot: {timeout: {seconds: 1}}}"),
       "actions[0]: has no step kind (one of 'oem', 'stage', 'flash', 'getvar', 'continue', "
       "'multi_flash', 'command'), found 'reboot'"},
      {"empty element", with_step("{}"),
       "actions[0]: has no step kind (one of 'oem', 'stage', 'flash', 'getvar', 'continue', "
       "'multi_flash', 'command')"},
      {"command step", with_step("{command: {timeout: {seconds: 1}, args: 'set_active:a', match: info}}"), ""},
      {"command without args", with_step("{command: {timeout: {seconds: 1}}}"),
       "actions[0].command: missing key 'args'"},
      {"oem with match", with_step("{oem: {timeout: {seconds: 1}, args: device-info, match: okay}}"), ""},
      {"match on a getvar", with_step("{getvar: {timeout: {seconds: 1}, args: v, match: info}}"),
       "actions[0].getvar: unknown key 'match'"},
      {"element is a text", with_step("flash"), "actions[0] must be a mapping, found text flash"},
      {"kind plus a stray key", with_step("{continue: {timeout: {seconds: 1}}, x: 1}"), "actions[0]: unknown key 'x'"},
      {"body not a mapping", with_step("{continue: fast}"), "actions[0]: continue must be a mapping, found text fast"},
      {"continue without timeout", with_step("{continue: {}}"), "actions[0].continue: missing key 'timeout'"},
      {"flash without partition", with_step("{flash: {timeout: {seconds: 1}, file: b}}"),
       "actions[0].flash: missing key 'partition'"},
      {"digits-only partition", with_step("{flash: {timeout: {seconds: 1}, partition: 12, file: b}}"),
       "actions[0].flash: partition must be text, found integer 12"},
      {"digits-only args", with_step("{getvar: {timeout: {seconds: 1}, args: 0x10}}"),
       "actions[0].getvar: args must be text, found integer 16"},
      {"relate_dts must be text",
       with_step("{multi_flash: {timeout: {seconds: 1}, relate_partition: [a], relate_dts: [b]}}"),
       "actions[0].multi_flash: relate_dts must be text, found list"},
      {"relate_dts only in multi_flash",
       with_step("{flash: {timeout: {seconds: 1}, partition: a, file: b, relate_dts: c}}"),
       "actions[0].flash: unknown key 'relate_dts'"},
      {"relate_partition of integers", with_step("{multi_flash: {timeout: {seconds: 1}, relate_partition: [1]}}"),
       "actions[0].multi_flash.relate_partition[0] must be text, found integer 1"},
      {"skip_fail integer", with_step("{continue: {timeout: {seconds: 1}, skip_fail: 1}}"),
       "actions[0].continue: skip_fail must be a boolean, found integer 1"},
      {"retry boolean", with_step("{continue: {timeout: {seconds: 1}, retry: yes}}"),
       "actions[0].continue: retry must be an integer, found boolean true"},
      {"optional key left empty", with_step("{continue: {timeout: {seconds: 1}, desc: }}"),
       "actions[0].continue: desc must be text, found null"},
      {"timestamp as text", with_step("{stage: {timeout: {seconds: 1}, file: 2001-12-14}}"),
       "actions[0].stage: file must be text, found timestamp 2001-12-14"},
      {"key unknown to the kind", with_step("{oem: {timeout: {seconds: 1}, args: a, file: b}}"),
       "actions[0].oem: unknown key 'file'"},
      {"problem in a later step",
       "version: 1.0\nsupport: []\nactions:\n  - continue: {timeout: {seconds: 1}}\n"
       "  - continue: {timeout: {seconds: 1}}\n  - flash: {timeout: {seconds: 1}, file: b}\n",
       "actions[2].flash: missing key 'partition'"},
  });
}

// The check wants exactly one unit, an amount of at least 1 and, if present, a boolean skip. It is
// looser than the builder about fractions: 2.5 seconds pass here, while building a step refuses
// any floating-point count. The value .nan has the type of a number, so it gets past the type rule
// and fails the minimum instead.
TEST(RecipeSchema, TimeLimits) {
  // Wraps a timeout value in an otherwise valid getvar step, so that whatever is reported comes
  // from the timeout alone.
  auto limit = [](const std::string& t) { return with_step("{getvar: {args: a, timeout: " + t + "}}"); };
  expect_cases({
      {"hours", limit("{hours: 2}"), ""},
      {"minutes with skip", limit("{minutes: 1, skip: true}"), ""},
      {"float seconds pass the check", limit("{seconds: 2.5}"), ""},
      {"zero seconds", limit("{seconds: 0}"), "actions[0].getvar.timeout: seconds must be at least 1"},
      {"below one", limit("{minutes: 0.5}"), "actions[0].getvar.timeout: minutes must be at least 1"},
      {"not a number", limit("{seconds: five}"),
       "actions[0].getvar.timeout: seconds must be a number, found text five"},
      {"boolean is not a number", limit("{seconds: on}"),
       "actions[0].getvar.timeout: seconds must be a number, found boolean true"},
      {"nan", limit("{seconds: .nan}"), "actions[0].getvar.timeout: seconds must be at least 1"},
      {"two units", limit("{minutes: 1, seconds: 5}"),
       "actions[0].getvar.timeout: has more than one time unit: 'minutes', 'seconds'"},
      {"no unit", limit("{skip: true}"),
       "actions[0].getvar.timeout: has no time unit (one of 'hours', 'minutes', 'seconds'), found 'skip'"},
      {"extra key", limit("{seconds: 5, per: try}"), "actions[0].getvar.timeout: unknown key 'per'"},
      {"skip not boolean", limit("{seconds: 5, skip: 1}"),
       "actions[0].getvar.timeout: skip must be a boolean, found integer 1"},
      {"scalar", limit("5"), "actions[0].getvar: timeout must be a mapping, found integer 5"},
  });
}

// Merges are resolved by the loader before the check sees the document. In the second recipe the
// later getvar takes its timeout from the anchor and keeps its own args, so no key is missing. An
// anchor has to sit in a place the schema allows: an additional top-level key that only holds
// shared values is refused like any unknown key.
TEST(RecipeSchema, MergedStepsAreCheckedAsExpanded) {
  expect_cases({
      {"merge supplies the timeout", "version: 1.0\nsupport: []\ncommon: &c {timeout: {seconds: 5}}\nactions: []\n",
       "recipe: unknown key 'common'"},
      {"merge inside a body",
       "version: 1.0\nsupport: []\nactions:\n  - getvar: &g {timeout: {seconds: 5}, args: a}\n"
       "  - getvar: {<<: *g, args: b}\n",
       ""},
  });
}

TEST(RecipeSchema, SchemasAreComposedFromTheBase) {
  // A body that fits the common keys alone fits continue_schema, and only continue.
  const YamlNode body = load_yaml_text("{timeout: {seconds: 1}, retry: 2}");
  // Each schema can also be run by itself on a bare body. It returns nullopt when the body fits,
  // or else the first problem as text.
  EXPECT_EQ(base_action_sch.first_problem(body), std::nullopt);
  EXPECT_EQ(continue_schema.first_problem(body), std::nullopt);
  // With no step position to report, the root of the node is called "recipe" even though it is a
  // step body here. The schemas below fail on their own required keys, which shows that the shared
  // keys were already satisfied.
  EXPECT_EQ(getvar_action_schema.first_problem(body), "recipe: missing key 'args'");
  EXPECT_EQ(flash_action_schema.first_problem(body), "recipe: missing key 'partition'");
  EXPECT_EQ(multi_flash_schema.first_problem(body), "recipe: missing key 'relate_partition'");
  // The time limit is a schema of its own and takes the mapping under the timeout key, not the
  // whole step body.
  EXPECT_EQ(timeout().first_problem(load_yaml_text("{hours: 1}")), std::nullopt);
}

}  // namespace
}  // namespace orvek::recipe
