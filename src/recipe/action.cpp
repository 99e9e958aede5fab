#include "recipe/action.h"

#include "base/exceptions.h"

#include <cstring>
#include <optional>

#include "recipe/condition.h"
#include "recipe/tempvar.h"
#include "recipe/textform.h"

namespace orvek::recipe {
namespace {

// An absent list prints as None and an empty one as [], which keeps the two cases apart in the
// listing.
std::string overrides_text(const std::optional<FileOverrides>& overrides) {
  if (!overrides) return "None";
  std::string out = "[";
  for (std::size_t i = 0; i < overrides->size(); ++i) {
    if (i) out += ", ";
    out +=
        "{'filename': " + quote_text((*overrides)[i].filename) + ", 'path': " + quote_text((*overrides)[i].path) + "}";
  }
  return out + "]";
}

}  // namespace

base::FailMessage Action::run(fastboot::DeviceSession& session, ActionHandlers& handlers) {
  outcome_ = RunOutcome::NotRun;
  attempts_ = 0;
  last_error_.clear();
  if (f_.skip_when && !f_.skip_when->empty() && evaluate_condition(*f_.skip_when, temp)) {
    outcome_ = RunOutcome::Skipped;
    handlers.progress_cb(1, f_.id);
    return base::FailMessage::build_ok();
  }
  base::FailMessage outcome = execute(session, handlers);
  handlers.progress_cb(1, f_.id);
  return outcome;
}

std::string failure_description(const std::string& first, const std::string& last, std::int64_t attempts) {
  if (first == last) return first;
  // What went wrong first is the cause; a retry can only show what that left behind.
  return first + " (the last of " + std::to_string(attempts) + " attempts: " + last + ")";
}

base::FailMessage Action::try_execute(const std::function<void()>& attempt) {
  std::optional<std::string> first_error;
  std::string last_error;
  for (std::int64_t i = 0; i < f_.retry; ++i) {
    ++attempts_;
    try {
      attempt();
      _execute_set(true);
      outcome_ = RunOutcome::Succeeded;
      return base::FailMessage::build_ok();
    } catch (const base::FastbootActionExecuteException& e) {
      // A pattern's refusal: its detail alone, as the failure this step reports is of the
      // same code (one block in the report, not one inside the other).
      last_error = e.detail();
    } catch (const std::exception& e) {
      last_error = e.what();
    } catch (...) {
      last_error = "unknown failure";
    }
    if (!first_error) first_error = last_error;
  }
  _execute_set(false);
  last_error_ = last_error;
  outcome_ = f_.skip_fail ? RunOutcome::FailedSkip : RunOutcome::Failed;
  if (f_.skip_fail) return base::FailMessage::build_ok();
  return base::FailMessage(base::FASTBOOT_EXECUTE_ERROR,
                           failure_description(first_error.value_or(""), last_error, f_.retry));
}

std::string Action::describe() const {
  const std::string what = subject();
  return what.empty() ? std::string(name()) : std::string(name()) + " " + what;
}

bool Action::is_multi_flash() const { return std::strcmp(name(), "multi_flash") == 0; }

void Action::_execute_set(bool outcome) const {
  if (f_.set) temp.set(*f_.set, outcome);
}

// The id is copied but `handlers` is held by reference, so it must outlive the callback.
fastboot::ProgressCallback Action::progress_forwarder(ActionHandlers& handlers) const {
  return [&handlers, id = f_.id](double fraction) { handlers.progress_cb(fraction, id); };
}

fastboot::InfoCallback Action::info_forwarder(ActionHandlers& handlers) {
  return [&handlers](const std::string& text) { handlers.info_cb(text); };
}

std::string Action::to_text() const {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"id", quote_text(f_.id)},
      {"timeout", recipe::to_text(f_.timeout)},
      {"fail", optional_text(f_.fail)},
      {"set", optional_text(f_.set)},
      {"set_var", optional_text(f_.set_var)},
      {"success", optional_text(f_.success)},
      {"skip_fail", bool_text(f_.skip_fail)},
      {"flash_dir", quote_text(f_.flash_dir)},
      {"flash_config", overrides_text(f_.flash_config)},
      {"part_config", f_.part_config ? text_list(*f_.part_config) : "None"},
      {"desc", quote_text(f_.desc)},
      {"skip_when", optional_text(f_.skip_when)},
      {"retry", std::to_string(f_.retry)},
  };
  // The kind's own fields always follow the common ones.
  for (auto& kv : kind_fields()) pairs.push_back(std::move(kv));
  std::string out = std::string(class_name()) + "(";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += pairs[i].first + "=" + pairs[i].second;
  }
  return out + ")";
}

}  // namespace orvek::recipe
