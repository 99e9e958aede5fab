#include "recipe/actions.h"

#include <algorithm>

#include "base/exceptions.h"
#include "recipe/pathutil.h"
#include "recipe/pattern.h"
#include "recipe/tempvar.h"
#include "recipe/textform.h"

namespace orvek::recipe {
namespace {

// A present `success` (even empty) decides alone; otherwise a non-empty `fail` refuses.
// Throws base::FastbootActionExecuteException with the response, or PatternError.
void check_response_patterns(const CommonFields& f, const std::string& response) {
  // With `success` present, `fail` is not consulted at all, even if it would match the response
  // too.
  if (f.success) {
    if (!matches_at_start(*f.success, response)) throw base::FastbootActionExecuteException(response);
    return;
  }
  if (f.fail && !f.fail->empty() && matches_at_start(*f.fail, response))
    throw base::FastbootActionExecuteException(response);
}

// The same test over several texts (the INFO texts, then the final one): `success` must match
// at the start of one of them, `fail` refuses when it matches at the start of one of them.
// The exception's detail is the texts joined by "; ".
void check_texts_patterns(const CommonFields& f, const std::vector<std::string>& texts) {
  auto any = [&](const std::string& pattern) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return matches_at_start(pattern, t); });
  };
  auto joined = [&] {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "; " : "") + texts[i];
    return out;
  };
  if (f.success) {
    if (!any(*f.success)) throw base::FastbootActionExecuteException(joined());
    return;
  }
  if (f.fail && !f.fail->empty() && any(*f.fail)) throw base::FastbootActionExecuteException(joined());
}

}  // namespace

base::FailMessage GetVarAction::execute(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  handlers.info_cb("执行 fastboot getvar " + args_);
  return try_execute([&] { _run_action(session, handlers); });
}

void GetVarAction::_run_action(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  std::int64_t seconds = seconds_of(f_.timeout);
  // A timeout under the minimum is replaced by the raised value rather than lifted to the minimum.
  // The field itself stays as it was, so the text form still shows the recipe's number.
  if (seconds < GETVAR_MIN_TIMEOUT_S) seconds = GETVAR_RAISED_TIMEOUT_S;
  const std::string response = session.fastboot_getvar(args_, info_forwarder(handlers), seconds * 1000);
  // Stored before the patterns are checked, so the variable holds the response even when it is
  // refused; a retry overwrites it.
  if (f_.set_var && !f_.set_var->empty()) temp.set(*f_.set_var, response);
  check_response_patterns(f_, response);
}

std::vector<std::pair<std::string, std::string>> GetVarAction::kind_fields() const {
  return {{"args", quote_text(args_)}};
}

base::FailMessage DeviceTextAction::execute(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  handlers.info_cb(log_line());
  return try_execute([&] { _run_action(session, handlers); });
}

void DeviceTextAction::_run_action(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  std::vector<std::string> infos;
  const std::string answer = send(session, [&](const std::string& text) {
    handlers.info_cb(text);
    infos.push_back(text);
  });
  if (match_ == Match::Okay) {
    check_response_patterns(f_, answer);
    return;
  }
  infos.push_back(answer);
  check_texts_patterns(f_, infos);
}

std::vector<std::pair<std::string, std::string>> DeviceTextAction::kind_fields() const {
  // The default is left out, so that the listing of a recipe without the key stays as it was.
  if (match_ == Match::Okay) return {{"args", quote_text(args_)}};
  return {{"args", quote_text(args_)}, {"match", quote_text("info")}};
}

std::string OemAction::send(fastboot::DeviceSession& session, const fastboot::InfoCallback& on_info) const {
  return session.fastboot_oem(args(), timeout_ms(), on_info);
}

std::string CommandAction::send(fastboot::DeviceSession& session, const fastboot::InfoCallback& on_info) const {
  return session.fastboot_command(args(), timeout_ms(), on_info);
}

base::FailMessage StageAction::execute(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  handlers.info_cb("执行 fastboot stage " + file_);
  return try_execute(
      [&] { session.fastboot_stage(file_, progress_forwarder(handlers), info_forwarder(handlers), timeout_ms()); });
}

std::int64_t StageAction::count_size() const {
  const auto size = get_file_size(join_path(f_.flash_dir, file_));
  // A missing or small file weighs MIN_SIZE: 300 KiB counts as 1 MiB, while 40 MiB counts in full.
  return size && *size > MIN_SIZE ? *size : MIN_SIZE;
}

void StageAction::validate() const {
  if (!path_exists(join_path(f_.flash_dir, file_)))
    throw base::FastbootFileLostException("flash file " + file_ + " lost!");
}

std::vector<std::pair<std::string, std::string>> StageAction::kind_fields() const {
  return {{"file", quote_text(file_)}};
}

base::FailMessage FLashAction::execute(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  // Resolved once, ahead of the attempts, so every retry flashes the same file and the log line
  // names the replacement, if there is one.
  const std::string path = _get_file_path();
  handlers.info_cb("fastboot flash " + partition_ + " " + base_name(path));
  return try_execute([&] {
    session.fastboot_flash(partition_, path, info_forwarder(handlers), progress_forwarder(handlers), gzip_level_,
                           timeout_ms());
  });
}

std::optional<std::string> FLashAction::_check_file_has_replace() const {
  if (!f_.flash_config) return std::nullopt;
  // Names are compared exactly with the file name given in the recipe, and the first match wins.
  for (const auto& o : *f_.flash_config)
    if (o.filename == file_) return o.path;
  return std::nullopt;
}

std::string FLashAction::_get_file_path() const {
  // A replacement path is used as it stands, without `flash_dir` in front.
  if (auto replaced = _check_file_has_replace()) return *replaced;
  return join_path(f_.flash_dir, file_);
}

std::int64_t FLashAction::count_size() const {
  const std::string path = _get_file_path();
  if (path == NONE_PATH) return MIN_SIZE;
  const auto size = get_file_size(path);
  return size && *size > MIN_SIZE ? *size : MIN_SIZE;
}

void FLashAction::validate() const {
  const std::string path = _get_file_path();
  // A step that is to be left out needs no file, so it cannot fail validation.
  if (path == NONE_PATH) return;
  if (!path_exists(path)) throw base::FastbootFileLostException("flash file " + file_ + " lost!");
}

// Neither run() nor execute() tests this, so the caller has to ask before running the step.
bool FLashAction::should_run() const { return _get_file_path() != NONE_PATH; }

std::vector<std::pair<std::string, std::string>> FLashAction::kind_fields() const {
  return {{"partition", quote_text(partition_)},
          {"file", quote_text(file_)},
          {"gzip_level", gzip_level_ ? std::to_string(*gzip_level_) : "None"}};
}

base::FailMessage ContinueAction::execute(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  handlers.info_cb("run fastboot continue");
  // No timeout is passed here, so the step's `timeout` field does not affect this call.
  return try_execute([&] { session.fastboot_continue(info_forwarder(handlers)); });
}

}  // namespace orvek::recipe
