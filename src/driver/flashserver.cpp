#include "driver/flashserver.h"

#include "base/consoletext.h"
#include "base/exceptions.h"
#include "base/pathtext.h"
#include "driver/config.h"
#include "driver/failurehint.h"
#include "recipe/multiflash.h"
#include "recipe/pathutil.h"
#include "recipe/registry.h"
#include "recipe/schemas.h"
#include "recipe/uuid.h"
#include "recipe/yamlloader.h"

namespace orvek::driver {

FlashServer::FlashServer(FlashOptions opt, std::unique_ptr<FeedbackChannel> feedback, SessionOpener opener,
                         std::ostream& out, std::ostream& err)
    : _opt(std::move(opt)),
      _opener(std::move(opener)),
      _tcp_feedback(std::move(feedback)),
      _out(out),
      _err(err),
      _handlers(_progress_count, out) {}

JobOutcome FlashServer::try_run() {
  if (settings.simulate) {
    try {
      _run();
    } catch (const std::exception& e) {
      _err << e.what() << "\n" << std::flush;
      return JobOutcome::simulated_failure;
    }
    return JobOutcome::simulated;
  }
  try {
    _run();
  } catch (const std::exception& e) {
    explain_failure(e, _err, _opt.flashPortPath, fastboot_port_texts);
    _handlers.info_cb("Flashing failed!");
    _handlers.error_cb(e.what());
    _handlers.over(base::Result::fail);
    release_fastboot();
    return JobOutcome::fail;
  }
  release_fastboot();
  _handlers.info_cb("---》Successful flashing!");
  _handlers.over(base::Result::success);
  return JobOutcome::success;
}

void FlashServer::close() {
  release_fastboot();
  if (_tcp_feedback) _tcp_feedback->close_channel();
}

void FlashServer::release_fastboot() {
  // Makes a second call harmless: close() calls this again after try_run() has already released
  // the session.
  if (!_fastboot_act) return;
  _fastboot_act->close();
  _fastboot_act.reset();
}

void FlashServer::_run() {
  // The channel comes first so that a failure in any later step can still be reported through it.
  connect_feedback();
  _init_fastboot();
  _check_flash_config();
  _check_flash_file_dir();
  const recipe::YamlNode data = _load_flash_config();
  recipe::validate_yaml_data(data);
  _generate_actions(data);
  _build_multi_action();
  if (settings.simulate) dump_all_action();
  if (!settings.simulate) _validate_actions();
  _count_progress_size();
  _run_all_action();
}

void FlashServer::connect_feedback() {
  if (_opt.console) {
    // Console lines at once: no server is tried, so no attempt's pause either.
    _handlers.set_feedback(nullptr);
    return;
  }
  try {
    _tcp_feedback->connect_channel();
    _handlers.set_feedback(_tcp_feedback.get());
  } catch (const std::exception&) {
    // An unreachable server is not reported: the job goes on in console lines.
    _handlers.set_feedback(nullptr);
  }
}

void FlashServer::_init_fastboot() { _fastboot_act = _opener(_opt, settings.simulate); }

void FlashServer::_check_flash_config() {
  if (!_opt.flashConfig || _opt.flashConfig->empty()) return;
  const auto& texts = *_opt.flashConfig;
  // The texts are read two at a time: a, b, c, d gives the overrides {a, b} and {c, d}, while
  // three texts are refused.
  if (texts.size() % 2 != 0)
    throw base::FlashFileConfigError("The configuration of the flashing file cannot be resolved");
  _opt.fileOverrides.clear();
  for (std::size_t i = 0; i < texts.size(); i += 2)
    _opt.fileOverrides.push_back(base::FileOverride{texts[i], texts[i + 1]});
}

void FlashServer::_check_flash_file_dir() {
  if (!recipe::path_exists(_opt.flashFilePath))
    throw base::FlashFileNotExistException(_opt.flashFilePath + " not exist");
  const std::string path = recipe::join_path(_opt.flashFilePath, FLASH_CONFIG);
  if (!recipe::path_exists(path)) throw base::FastbootYamlNotFoundException(path + " not exist");
  // Stored once both checks have passed; _load_flash_config() reads it, so this step must run
  // first.
  _fastboot_yml_path = path;
}

recipe::YamlNode FlashServer::_load_flash_config() const {
  return recipe::load_recipe_file(base::path_from_utf8(_fastboot_yml_path.value_or("")));
}

void FlashServer::_generate_actions(const recipe::YamlNode& data) {
  recipe::StepContext context;
  context.flash_dir = _opt.flashFilePath;
  // Keeps three cases apart: no -config gives nullopt, an empty one an empty list, and a filled
  // one the pairs made by _check_flash_config().
  if (_opt.flashConfig)
    context.flash_config = _opt.flashConfig->empty() ? recipe::FileOverrides{} : _opt.fileOverrides;
  else
    context.flash_config = std::nullopt;
  context.part_config = _opt.flashPartitionFiles;
  recipe::ActionList actions;
  // The result of find() is used without a null check, which relies on validate_yaml_data() having
  // accepted the recipe.
  for (const auto& step : data.find("actions")->as_sequence()) {
    for (const auto& [key, body] : step.as_mapping()) {
      const std::string name = key.is_text() ? key.as_text() : key.to_flow();
      const recipe::ActionKind* kind = recipe::get_action_cls_by_name(name);
      if (!kind) throw base::FastbootActionNotSupportError("not support " + name);
      context.id = recipe::random_uuid4();
      actions.push_back(kind->build(body, context));
    }
  }
  // Assigned after the whole recipe was built, so an unsupported step leaves the old list
  // untouched.
  _actions = std::move(actions);
}

void FlashServer::_build_multi_action() {
  // Expansions are collected first and spliced in afterwards, because changing _actions inside the
  // loop would invalidate its iterators.
  std::vector<std::pair<std::string, recipe::ActionList>> expansions;
  for (const auto& action : _actions) {
    if (!action->is_multi_flash()) continue;
    auto built = static_cast<recipe::MultiFlash&>(*action).pre_build_multi_flash_by_opt(_handlers);
    if (!built) return;  // no "-part" tables: everything expands during the run
    expansions.emplace_back(action->id(), std::move(*built));
  }
  for (auto& [id, replacement] : expansions) {
    // Positions shift with each splice, so the index is looked up by id every time. In [a, m, b],
    // replacing m by x and y gives [a, x, y, b] and moves b from 2 to 3.
    const auto index = find_action_index_by_id(id);
    if (!index) continue;
    _actions.erase(_actions.begin() + static_cast<std::ptrdiff_t>(*index));
    _actions.insert(_actions.begin() + static_cast<std::ptrdiff_t>(*index),
                    std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
  }
}

std::optional<std::size_t> FlashServer::find_action_index_by_id(const std::string& id) const {
  for (std::size_t i = 0; i < _actions.size(); ++i)
    if (_actions[i]->id() == id) return i;
  return std::nullopt;
}

void FlashServer::dump_all_action() {
  for (const auto& action : _actions) _out << base::console_safe(action->to_text()) << "\n";
}

void FlashServer::_validate_actions() {
  for (const auto& action : _actions) action->validate();
}

void FlashServer::_count_progress_size() {
  for (const auto& action : _actions) _progress_count.set_action(*action);
  _progress_count.statistics();
}

namespace {
std::string one_line(const std::string& text);
}  // namespace

void FlashServer::_run_all_action() {
  _handlers.info_cb("---》Start flashing the device");
  const std::string of_all = " of " + std::to_string(_actions.size());
  for (std::size_t i = 0; i < _actions.size(); ++i) {
    const auto& action = _actions[i];
    const std::string position = "step " + std::to_string(i + 1) + of_all;
    if (!action->should_run()) continue;
    if (!action->is_multi_flash()) {
      _run_single_action(*action, position);
      continue;
    }
    recipe::ActionList expanded;
    try {
      expanded = static_cast<recipe::MultiFlash&>(*action).build_multi_flash(_handlers, true);
    } catch (const std::exception& failure) {
      // No table matched, or a table names an image that is missing: the job ends here.
      const auto* coded = dynamic_cast<const base::CodedException*>(&failure);
      _out << base::console_safe(position + " (" + action->describe() +
                                 ") failed before flashing: " + one_line(coded ? coded->detail() : failure.what()))
           << "\n"
           << std::flush;
      throw;
    }
    _progress_count.re_add_actions(expanded);
    for (std::size_t k = 0; k < expanded.size(); ++k)
      _run_single_action(*expanded[k],
                         position + ", image " + std::to_string(k + 1) + " of " + std::to_string(expanded.size()));
  }
  if (_opt.rebootAfter) _fastboot_act->fastboot_reboot();
  _handlers.progress_over();
}

namespace {

// A failure's text on one line: its line breaks become blanks.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\r') {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string attempts_text(std::int64_t attempts) {
  return std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
}

}  // namespace

void FlashServer::_run_single_action(recipe::Action& action, const std::string& position) {
  const std::string named = position + " (" + action.describe() + ")";
  base::FailMessage outcome = base::FailMessage::build_ok();
  try {
    outcome = action.run(*_fastboot_act, _handlers);
  } catch (const base::VarLogicExecuteError&) {
    _out << base::console_safe(named + ": its skip_when cannot be evaluated") << "\n" << std::flush;
    throw;
  }
  switch (action.last_outcome()) {
    case recipe::RunOutcome::Skipped:
      _out << base::console_safe(named + " skipped: skip_when holds: " + action.fields().skip_when.value_or("")) << "\n"
           << std::flush;
      break;
    case recipe::RunOutcome::FailedSkip:
      _out << base::console_safe(named + " failed after " + attempts_text(action.attempts_made()) +
                                 ", and goes on (skip_fail): " +
                                 (action.last_error().empty() ? "an empty answer" : one_line(action.last_error())))
           << "\n"
           << std::flush;
      break;
    case recipe::RunOutcome::Failed:
      _out << base::console_safe(named + " failed after " + attempts_text(action.attempts_made())) << "\n"
           << std::flush;
      break;
    case recipe::RunOutcome::NotRun:
    case recipe::RunOutcome::Succeeded: break;
  }
  if (!outcome.ok()) throw base::FastbootActionExecuteException(outcome.desc());
}

}  // namespace orvek::driver
