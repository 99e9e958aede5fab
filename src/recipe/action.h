// The base of the six recipe step kinds: common fields, the run with its skip condition and
// retries, and the text form that the simulated job lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errorcode.h"
#include "base/fileoverride.h"
#include "base/sizes.h"
#include "fastboot/devicesession.h"
#include "recipe/handlers.h"
#include "recipe/timelimit.h"

namespace orvek::recipe {

// The smallest progress weight of a step of its own, in bytes.
inline constexpr std::int64_t MIN_SIZE = base::MIB;

using FileOverrides = std::vector<base::FileOverride>;

// The fields every kind has, in declaration order. Absent optionals print as None.
struct CommonFields {
  std::string id;
  TimeLimit timeout = Seconds{0};
  std::optional<std::string> fail;
  std::optional<std::string> set;
  std::optional<std::string> set_var;
  std::optional<std::string> success;
  bool skip_fail = false;
  std::string flash_dir;
  std::optional<FileOverrides> flash_config = FileOverrides{};  // absent: no "-config" given
  std::optional<std::vector<std::string>> part_config = std::vector<std::string>{};
  std::string desc;
  std::optional<std::string> skip_when;
  std::int64_t retry = 1;
};

// The text of a step that failed all its attempts: the first failure's text, which names the
// cause, and, when the last attempt failed otherwise, that text after it.
std::string failure_description(const std::string& first, const std::string& last, std::int64_t attempts);

class Action;
using ActionPtr = std::unique_ptr<Action>;
using ActionList = std::vector<ActionPtr>;

// How the last run of an action ended.
enum class RunOutcome {
  NotRun,
  Skipped,     // its skip_when held
  Succeeded,   // an attempt succeeded
  FailedSkip,  // every attempt failed, and skip_fail made it a success
  Failed,      // every attempt failed
};

class Action {
 public:
  explicit Action(CommonFields fields) : f_(std::move(fields)) {}
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // The recipe name of the kind ("getvar", ...) and its class name ("GetVarAction", ...).
  virtual const char* name() const = 0;
  virtual const char* class_name() const = 0;

  // Runs the step unless its skip condition holds; reports progress 1 and returns the outcome
  // of `execute` (or success when skipped). Throws base::VarLogicExecuteError when the
  // condition cannot be evaluated; anything `execute` throws passes through unreported.
  base::FailMessage run(fastboot::DeviceSession& session, ActionHandlers& handlers);
  // Kind-specific: one log line, then the device operation with retries.
  virtual base::FailMessage execute(fastboot::DeviceSession& session, ActionHandlers& handlers) = 0;
  // Progress weight in bytes.
  virtual std::int64_t count_size() const = 0;
  // Throws base::FastbootFileLostException when a file the step needs is missing.
  virtual void validate() const {}
  // False when the step is to be left out altogether.
  virtual bool should_run() const { return true; }
  // Up to `retry` attempts, one right after the other; any exception fails an attempt and its
  // text is kept. Writes `set`; success, or FASTBOOT_EXECUTE_ERROR (success instead when
  // `skip_fail`) whose text is failure_description of the first and the last error texts.
  base::FailMessage try_execute(const std::function<void()>& attempt);
  bool is_multi_flash() const;

  // What the step works on, for the lines that name it: the partition of a flash step, the
  // command of an oem or command step, the variable of a getvar, the file of a stage.
  virtual std::string subject() const { return ""; }
  // The kind and the subject: "flash boot_a", "command set_active:a", "continue".
  std::string describe() const;
  RunOutcome last_outcome() const { return outcome_; }
  // The attempts of the last run, and the text of its last failed attempt.
  std::int64_t attempts_made() const { return attempts_; }
  const std::string& last_error() const { return last_error_; }

  // ClassName(id='...', timeout=Seconds(value=5), ..., kind fields).
  std::string to_text() const;

  const CommonFields& fields() const { return f_; }
  const std::string& id() const { return f_.id; }

 protected:
  void _execute_set(bool outcome) const;
  std::int64_t timeout_ms() const { return seconds_of(f_.timeout) * 1000; }
  // Forwards each fraction of a download to the handlers under this action's id.
  fastboot::ProgressCallback progress_forwarder(ActionHandlers& handlers) const;
  static fastboot::InfoCallback info_forwarder(ActionHandlers& handlers);
  // name=value pairs of the kind's own fields, rendered, in declaration order.
  virtual std::vector<std::pair<std::string, std::string>> kind_fields() const { return {}; }

  CommonFields f_;

 private:
  RunOutcome outcome_ = RunOutcome::NotRun;
  std::int64_t attempts_ = 0;
  std::string last_error_;
};

}  // namespace orvek::recipe
