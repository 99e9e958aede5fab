#include "recipe/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <set>

#include "base/pathrules.h"
#include "recipe/actions.h"
#include "recipe/multiflash.h"

namespace orvek::recipe {
namespace {

// The command length of the classic protocol: a device that reads no more takes the rest as
// the next command. Newer revisions allow 4096 bytes; a line's commands are far shorter.
constexpr std::size_t MAX_COMMAND_BYTES = 64;

const std::set<std::string_view> COMMON_KEYS = {"timeout",   "fail", "set",       "set_var", "success",
                                                "skip_fail", "desc", "skip_when", "retry"};

// Reads one step body for one kind, checking each key against what the kind takes.
class BodyReader {
 public:
  // Keeps a reference to the body, not a copy, so the reader must not outlive it. kind_ is set
  // before the checks run because fail reads it.
  BodyReader(const char* kind, const YamlNode& body, std::set<std::string_view> kind_keys) : kind_(kind), body_(body) {
    if (!body.is_mapping()) fail("the step body must be a mapping, got " + body.to_flow());
    for (const auto& [key, value] : body.as_mapping()) {
      // YAML allows keys that are not texts, such as numbers, so the type is tested before as_text
      // is called.
      if (!key.is_text()) fail("unexpected key " + key.to_flow());
      const std::string& name = key.as_text();
      if (!COMMON_KEYS.count(name) && !kind_keys.count(name)) fail("unexpected key '" + name + "'");
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ActionBuildError(std::string(kind_) + " step: " + what);
  }

  // Treats a key written with a null value like an absent one. The readers below build on this: an
  // optional key may be left blank, and a blank required key is reported as missing.
  const YamlNode* present(const char* key) const {
    const YamlNode* v = body_.find(key);
    return v && !v->is_null() ? v : nullptr;
  }

  std::optional<std::string> optional_text(const char* key) const {
    const YamlNode* v = present(key);
    if (!v) return std::nullopt;
    if (!v->is_text()) fail(std::string("key '") + key + "' must be a text, got " + v->to_flow());
    return v->as_text();
  }

  std::string required_text(const char* key) const {
    auto v = optional_text(key);
    if (!v) fail(std::string("missing required key '") + key + "'");
    // fail does not return, so the optional holds a value here.
    return *v;
  }

  // A text naming a file: one the system's path rules refuse (on Windows "C:x", "\\?\...")
  // fails the step, naming the key and the path.
  std::string required_path(const char* key) const {
    std::string path = required_text(key);
    if (const std::string_view why = base::refused_path_form(path); !why.empty()) {
      fail(std::string("key '") + key + "' names '" + path + "': " + std::string(why));
    }
    return path;
  }

  std::optional<std::int64_t> optional_integer(const char* key) const {
    const YamlNode* v = present(key);
    if (!v) return std::nullopt;
    if (!v->is_integer()) fail(std::string("key '") + key + "' must be an integer, got " + v->to_flow());
    return v->as_integer();
  }

  // An absent or null key reads as false; a text such as 'true' in quotes is refused, not
  // converted.
  bool boolean(const char* key) const {
    const YamlNode* v = present(key);
    if (!v) return false;
    if (!v->is_boolean()) fail(std::string("key '") + key + "' must be a boolean, got " + v->to_flow());
    return v->as_boolean();
  }

  std::vector<std::string> required_text_list(const char* key) const {
    const YamlNode* v = present(key);
    if (!v) fail(std::string("missing required key '") + key + "'");
    // An empty list passes this check and comes back as an empty vector.
    if (!v->is_sequence()) fail(std::string("key '") + key + "' must be a list of texts");
    std::vector<std::string> out;
    for (const auto& item : v->as_sequence()) {
      if (!item.is_text()) fail(std::string("key '") + key + "' must be a list of texts");
      out.push_back(item.as_text());
    }
    return out;
  }

  CommonFields common(const StepContext& context) const {
    CommonFields f;
    f.id = context.id;
    const YamlNode* timeout = present("timeout");
    if (!timeout) fail("missing required key 'timeout'");
    try {
      f.timeout = convert_timeout(*timeout);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    f.fail = optional_text("fail");
    f.set = optional_text("set");
    f.set_var = optional_text("set_var");
    f.success = optional_text("success");
    f.skip_fail = boolean("skip_fail");
    f.flash_dir = context.flash_dir;
    f.flash_config = context.flash_config;
    f.part_config = context.part_config;
    f.desc = optional_text("desc").value_or("");
    f.skip_when = optional_text("skip_when");
    f.retry = optional_integer("retry").value_or(1);
    // A step is tried at least once: with no attempt it would fail (or pass) unsent.
    if (f.retry < 1) fail("key 'retry' must be at least 1 (the number of attempts), got " + std::to_string(f.retry));
    return f;
  }

 private:
  const char* kind_;
  const YamlNode& body_;
};

Match match_of(const BodyReader& r) {
  const auto text = r.optional_text("match");
  if (!text || *text == "okay") return Match::Okay;
  if (*text == "info") return Match::Info;
  r.fail("key 'match' must be 'okay' or 'info', got '" + *text + "'");
}

ActionPtr build_oem(const YamlNode& body, const StepContext& c) {
  BodyReader r(OemAction::NAME, body, {"args", "match"});
  return std::make_unique<OemAction>(r.common(c), r.required_text("args"), match_of(r));
}

ActionPtr build_command(const YamlNode& body, const StepContext& c) {
  BodyReader r(CommandAction::NAME, body, {"args", "match"});
  const std::string command = r.required_text("args");
  if (command.empty()) r.fail("key 'args' must name a command");
  if (command.size() > MAX_COMMAND_BYTES)
    r.fail("key 'args' is " + std::to_string(command.size()) + " bytes long; a command has at most " +
           std::to_string(MAX_COMMAND_BYTES) + " (a device may read the rest as another command)");
  if (std::isspace(static_cast<unsigned char>(command.front())) ||
      std::isspace(static_cast<unsigned char>(command.back())))
    r.fail("key 'args' must not begin or end with white space: '" + command + "'");
  for (unsigned char byte : command)
    if (byte < 0x20 || byte == 0x7f) r.fail("key 'args' holds a control character (byte " + std::to_string(byte) + ")");
  std::string lower = command;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // These have a data phase of their own, which the step does not carry: the stage step
  // downloads, and nothing here reads data from the device.
  for (const char* data_phase : {"download", "upload", "fetch:"})
    if (lower.rfind(data_phase, 0) == 0)
      r.fail("'" + command + "' cannot be sent as a command step: it has a data phase (a stage step downloads)");
  return std::make_unique<CommandAction>(r.common(c), command, match_of(r));
}

ActionPtr build_stage(const YamlNode& body, const StepContext& c) {
  BodyReader r(StageAction::NAME, body, {"file"});
  return std::make_unique<StageAction>(r.common(c), r.required_path("file"));
}

ActionPtr build_flash(const YamlNode& body, const StepContext& c) {
  BodyReader r(FLashAction::NAME, body, {"partition", "file", "gzip_level"});
  std::optional<int> level;
  if (auto l = r.optional_integer("gzip_level")) {
    if (*l < std::numeric_limits<int>::min() || *l > std::numeric_limits<int>::max())
      r.fail("key 'gzip_level' is out of range: " + std::to_string(*l));
    level = static_cast<int>(*l);
  }
  return std::make_unique<FLashAction>(r.common(c), r.required_text("partition"), r.required_path("file"), level);
}

ActionPtr build_getvar(const YamlNode& body, const StepContext& c) {
  BodyReader r(GetVarAction::NAME, body, {"args"});
  return std::make_unique<GetVarAction>(r.common(c), r.required_text("args"));
}

ActionPtr build_multi_flash(const YamlNode& body, const StepContext& c) {
  // relate_dts names the table that the dump reads; the job itself does not use it.
  BodyReader r(MultiFlash::NAME, body, {"relate_partition", "relate_dts"});
  // Called only for its type check: a value that is not a text is refused, and the result is
  // dropped.
  r.optional_text("relate_dts");
  return std::make_unique<MultiFlash>(r.common(c), r.required_text_list("relate_partition"));
}

ActionPtr build_continue(const YamlNode& body, const StepContext& c) {
  BodyReader r(ContinueAction::NAME, body, {});
  return std::make_unique<ContinueAction>(r.common(c));
}

// Accepts both number types; whether a fractional count is acceptable is left to the unit
// conversion.
Count count_of(const YamlNode& value, const char* unit) {
  if (value.is_integer()) return value.as_integer();
  if (value.is_floating()) return value.as_floating();
  throw ActionBuildError(std::string("timeout ") + unit + " must be a number, got " + value.to_flow());
}

}  // namespace

const std::vector<ActionKind>& register_actions() {
  static const std::vector<ActionKind> kinds = {
      {OemAction::NAME, build_oem},          {StageAction::NAME, build_stage},
      {FLashAction::NAME, build_flash},      {GetVarAction::NAME, build_getvar},
      {MultiFlash::NAME, build_multi_flash}, {ContinueAction::NAME, build_continue},
      {CommandAction::NAME, build_command},
  };
  return kinds;
}

const ActionKind* get_action_cls_by_name(std::string_view name) {
  const auto& kinds = register_actions();
  auto it = std::find_if(kinds.begin(), kinds.end(), [&](const ActionKind& k) { return name == k.name; });
  return it == kinds.end() ? nullptr : &*it;
}

// The order of the lookups decides when several units are present: {minutes: 2, seconds: 30} gives
// two minutes and the seconds are not read. A unit with a null value still counts as found here,
// unlike in BodyReader::present, and count_of then refuses it.
TimeLimit convert_timeout(const YamlNode& data) {
  if (!data.is_mapping()) throw ActionBuildError("timeout must be a mapping, got " + data.to_flow());
  if (const YamlNode* m = data.find("minutes")) return minutes_from_count(count_of(*m, "minutes"));
  if (const YamlNode* s = data.find("seconds")) return seconds_from_count(count_of(*s, "seconds"));
  if (const YamlNode* h = data.find("hours")) return hours_from_count(count_of(*h, "hours"));
  throw ActionBuildError("timeout names none of hours, minutes, seconds: " + data.to_flow());
}

}  // namespace orvek::recipe
