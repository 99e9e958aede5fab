#include <gtest/gtest.h>

#include "recipe/actions.h"
#include "recipe/multiflash.h"
#include "recipe/registry.h"
#include "recipe/yamlloader.h"

namespace orvek::recipe {
namespace {

TEST(Registry, KindsInOrder) {
  std::vector<std::string> names;
  for (const auto& k : register_actions()) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"oem", "stage", "flash", "getvar", "multi_flash", "continue", "command"}));
  EXPECT_STREQ(get_action_cls_by_name("flash")->name, "flash");
  EXPECT_EQ(get_action_cls_by_name("reboot"), nullptr);
  EXPECT_EQ(get_action_cls_by_name("Flash"), nullptr);
}

StepContext context() {
  StepContext c;
  c.flash_dir = "/pkg";
  c.id = "id7";
  c.flash_config = std::nullopt;
  c.part_config = std::vector<std::string>{"t.json"};
  return c;
}

// The lookup result is used without a null test, so kind must be a registered name.
ActionPtr build(const char* kind, const std::string& body) {
  return get_action_cls_by_name(kind)->build(load_yaml_text(body), context());
}

TEST(Registry, BuildsEachKindFromItsBody) {
  struct Case {
    const char* kind;
    const char* body;
    const char* tail;  // the text form from "desc=" on
  } cases[] = {
      {"getvar", "{args: product, timeout: {minutes: 2}, retry: 3, desc: d, set_var: p, skip_fail: yes}",
       "desc='d', skip_when=None, retry=3, args='product')"},
      {"oem", "{args: 'lock now', timeout: {hours: 1}, success: OK, fail: FAIL}",
       "desc='', skip_when=None, retry=1, args='lock now')"},
      {"stage", "{file: fw.bin, timeout: {seconds: 3}, skip_when: temp.x}",
       "desc='', skip_when='temp.x', retry=1, file='fw.bin')"},
      {"flash", "{partition: boot, file: b.img, gzip_level: 9, timeout: {seconds: 1, skip: true}}",
       "desc='', skip_when=None, retry=1, partition='boot', file='b.img', gzip_level=9)"},
      {"multi_flash", "{relate_partition: ['p_{s}.json'], relate_dts: d.json, timeout: {seconds: 1}}",
       "desc='', skip_when=None, retry=1, relate_partition=['p_{s}.json'], match_partition=[])"},
      {"continue", "{timeout: {seconds: 1}}", "desc='', skip_when=None, retry=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ActionPtr a = build(c.kind, c.body);
    EXPECT_STREQ(a->name(), c.kind);
    EXPECT_EQ(a->id(), "id7");
    const std::string text = a->to_text();
    // The text before desc= is left out of this comparison. If desc= were absent, find would
    // return npos and substr would throw, which also fails the test.
    EXPECT_EQ(text.substr(text.find("desc=")), c.tail);
    EXPECT_NE(text.find("flash_dir='/pkg', flash_config=None, part_config=['t.json']"), std::string::npos);
  }
  const ActionPtr getvar = build("getvar", "{args: p, timeout: {minutes: 2}, set_var: p, skip_fail: yes}");
  // The value is held in seconds, so 2 minutes give 120, while the text keeps the name Minutes.
  // Hours have no name of their own there: 1 hour reads Seconds(value=3600).
  EXPECT_EQ(to_text(getvar->fields().timeout), "Minutes(value=120)");
  EXPECT_TRUE(getvar->fields().skip_fail);
  EXPECT_EQ(to_text(build("oem", "{args: x, timeout: {hours: 1}}")->fields().timeout), "Seconds(value=3600)");
}

TEST(Registry, RefusesBodiesThatNoKindTakes) {
  struct Case {
    const char* kind;
    const char* body;
    const char* error;
  } cases[] = {
      {"getvar", "{args: p, timeout: {seconds: 1}, must: true}", "getvar step: unexpected key 'must'"},
      {"flash", "{partition: a, file: b, timeout: {seconds: 1}, match_in: x}", "flash step: unexpected key 'match_in'"},
      {"oem", "{args: p, timeout: {seconds: 1}, gzip_level: 2}", "oem step: unexpected key 'gzip_level'"},
      {"stage", "{timeout: {seconds: 1}}", "stage step: missing required key 'file'"},
      {"continue", "{}", "continue step: missing required key 'timeout'"},
      {"continue", "{timeout: {seconds: 1}, retry: '3'}", "continue step: key 'retry' must be an integer, got '3'"},
      {"continue", "{timeout: {seconds: 1}, retry: 1.0}", "continue step: key 'retry' must be an integer, got 1.0"},
      {"oem", "{args: x, timeout: {seconds: 1}, retry: 0}",
       "oem step: key 'retry' must be at least 1 (the number of attempts), got 0"},
      {"flash", "{partition: a, file: b, timeout: {seconds: 1}, retry: -2}",
       "flash step: key 'retry' must be at least 1 (the number of attempts), got -2"},
      {"continue", "{timeout: {minutes: 1.5}}", "continue step: timeout minutes must be an integer, got 1.5"},
      {"continue", "{timeout: {minutes: 2.0}}", "continue step: timeout minutes must be an integer, got 2.0"},
      {"continue", "{timeout: {seconds: 3.0}}", "continue step: timeout seconds must be an integer, got 3.0"},
      {"continue", "{timeout: {skip: true}}",
       "continue step: timeout names none of hours, minutes, seconds: {skip: true}"},
      {"getvar", "{args: 12, timeout: {seconds: 1}}", "getvar step: key 'args' must be a text, got 12"},
      {"command", "{args: 'download:00001000', timeout: {seconds: 1}}",
       "command step: 'download:00001000' cannot be sent as a command step: it has a data phase (a stage step "
       "downloads)"},
      {"command", "{args: 'Download:00001000', timeout: {seconds: 1}}",
       "command step: 'Download:00001000' cannot be sent as a command step: it has a data phase (a stage step "
       "downloads)"},
      {"command", "{args: upload, timeout: {seconds: 1}}",
       "command step: 'upload' cannot be sent as a command step: it has a data phase (a stage step downloads)"},
      {"command", "{args: 'fetch:boot_a', timeout: {seconds: 1}}",
       "command step: 'fetch:boot_a' cannot be sent as a command step: it has a data phase (a stage step downloads)"},
      {"command", "{args: ' download:00001000', timeout: {seconds: 1}}",
       "command step: key 'args' must not begin or end with white space: ' download:00001000'"},
      {"command", "{args: 'flashing lock ', timeout: {seconds: 1}}",
       "command step: key 'args' must not begin or end with white space: 'flashing lock '"},
      {"command", "{args: \"erase:a\\nerase:b\", timeout: {seconds: 1}}",
       "command step: key 'args' holds a control character (byte 10)"},
      {"command", "{args: 'oem xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', timeout: {seconds: 1}}",
       "command step: key 'args' is 65 bytes long; a command has at most 64 (a device may read the rest as another "
       "command)"},
      {"multi_flash", "{relate_partition: [1], timeout: {seconds: 1}}",
       "multi_flash step: key 'relate_partition' must be a list of texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      build(c.kind, c.body);
      ADD_FAILURE() << "built";
    } catch (const ActionBuildError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvek::recipe
