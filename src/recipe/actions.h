// The step kinds that talk to the device: getvar, oem, stage, flash and continue.
#pragma once

#include <optional>
#include <string>

#include "recipe/action.h"

namespace orvek::recipe {

// Queries a device variable; stores the answer under `set_var` and tests the patterns.
class GetVarAction : public Action {
 public:
  static constexpr const char* NAME = "getvar";
  // Below this many seconds the limit is raised to GETVAR_RAISED_TIMEOUT_S.
  static constexpr std::int64_t GETVAR_MIN_TIMEOUT_S = 10;
  static constexpr std::int64_t GETVAR_RAISED_TIMEOUT_S = 30;

  GetVarAction(CommonFields fields, std::string args) : Action(std::move(fields)), args_(std::move(args)) {}
  const char* name() const override { return NAME; }
  const char* class_name() const override { return "GetVarAction"; }
  base::FailMessage execute(fastboot::DeviceSession& session, ActionHandlers& handlers) override;
  std::int64_t count_size() const override { return MIN_SIZE; }
  // One attempt; throws base::FastbootActionExecuteException when a pattern refuses.
  void _run_action(fastboot::DeviceSession& session, ActionHandlers& handlers);
  const std::string& args() const { return args_; }
  std::string subject() const override { return args_; }

 protected:
  std::vector<std::pair<std::string, std::string>> kind_fields() const override;

 private:
  std::string args_;
};

// Which of the device's texts the patterns of an oem or command step see.
enum class Match {
  Okay,  // the text of the final OKAY alone
  Info,  // each INFO text and the final text: a pattern holds when it matches one of them
};

// The steps that send one command and test the device's answer: oem and command. The INFO
// texts of the answer are reported as info texts as they arrive.
class DeviceTextAction : public Action {
 public:
  DeviceTextAction(CommonFields fields, std::string args, Match match)
      : Action(std::move(fields)), args_(std::move(args)), match_(match) {}
  base::FailMessage execute(fastboot::DeviceSession& session, ActionHandlers& handlers) override;
  std::int64_t count_size() const override { return MIN_SIZE; }
  // One attempt; throws base::FastbootActionExecuteException when a pattern refuses.
  void _run_action(fastboot::DeviceSession& session, ActionHandlers& handlers);
  const std::string& args() const { return args_; }
  Match match() const { return match_; }
  std::string subject() const override { return args_; }

 protected:
  // The log line before the first attempt.
  virtual std::string log_line() const = 0;
  // One exchange: returns the final text; INFO texts go to `on_info`.
  virtual std::string send(fastboot::DeviceSession& session, const fastboot::InfoCallback& on_info) const = 0;
  std::vector<std::pair<std::string, std::string>> kind_fields() const override;

 private:
  std::string args_;
  Match match_;
};

// Sends "oem " and `args`.
class OemAction : public DeviceTextAction {
 public:
  static constexpr const char* NAME = "oem";
  OemAction(CommonFields fields, std::string args, Match match = Match::Okay)
      : DeviceTextAction(std::move(fields), std::move(args), match) {}
  const char* name() const override { return NAME; }
  const char* class_name() const override { return "OemAction"; }

 protected:
  std::string log_line() const override { return "执行 fastboot oem " + args(); }
  std::string send(fastboot::DeviceSession& session, const fastboot::InfoCallback& on_info) const override;
};

// Sends `args` exactly as written: "set_active:a", "flashing lock", "erase:userdata",
// "reboot-bootloader".
class CommandAction : public DeviceTextAction {
 public:
  static constexpr const char* NAME = "command";
  CommandAction(CommonFields fields, std::string args, Match match = Match::Okay)
      : DeviceTextAction(std::move(fields), std::move(args), match) {}
  const char* name() const override { return NAME; }
  const char* class_name() const override { return "CommandAction"; }

 protected:
  std::string log_line() const override { return "执行 fastboot " + args(); }
  std::string send(fastboot::DeviceSession& session, const fastboot::InfoCallback& on_info) const override;
};

// Downloads a file of the flash directory to the device.
class StageAction : public Action {
 public:
  static constexpr const char* NAME = "stage";
  StageAction(CommonFields fields, std::string file) : Action(std::move(fields)), file_(std::move(file)) {}
  const char* name() const override { return NAME; }
  const char* class_name() const override { return "StageAction"; }
  base::FailMessage execute(fastboot::DeviceSession& session, ActionHandlers& handlers) override;
  std::int64_t count_size() const override;
  void validate() const override;
  const std::string& file() const { return file_; }
  std::string subject() const override { return file_; }

 protected:
  std::vector<std::pair<std::string, std::string>> kind_fields() const override;

 private:
  std::string file_;
};

// Writes an image to a partition. A file override can replace the image or, with the path
// "None", leave it out.
class FLashAction : public Action {
 public:
  static constexpr const char* NAME = "flash";
  // The resolved path that marks an image left out.
  static constexpr const char* NONE_PATH = "None";

  FLashAction(CommonFields fields, std::string partition, std::string file, std::optional<int> gzip_level)
      : Action(std::move(fields)), partition_(std::move(partition)), file_(std::move(file)), gzip_level_(gzip_level) {}
  const char* name() const override { return NAME; }
  const char* class_name() const override { return "FLashAction"; }
  base::FailMessage execute(fastboot::DeviceSession& session, ActionHandlers& handlers) override;
  std::int64_t count_size() const override;
  void validate() const override;
  bool should_run() const override;

  // The override path for `file`, when `flash_config` names it.
  std::optional<std::string> _check_file_has_replace() const;
  // The override path, else `flash_dir` joined with `file`.
  std::string _get_file_path() const;

  const std::string& partition() const { return partition_; }
  std::string subject() const override { return partition_; }
  const std::string& file() const { return file_; }
  std::optional<int> gzip_level() const { return gzip_level_; }

 protected:
  std::vector<std::pair<std::string, std::string>> kind_fields() const override;

 private:
  std::string partition_;
  std::string file_;
  std::optional<int> gzip_level_;
};

// Lets the device go on booting.
class ContinueAction : public Action {
 public:
  static constexpr const char* NAME = "continue";
  explicit ContinueAction(CommonFields fields) : Action(std::move(fields)) {}
  const char* name() const override { return NAME; }
  const char* class_name() const override { return "ContinueAction"; }
  base::FailMessage execute(fastboot::DeviceSession& session, ActionHandlers& handlers) override;
  std::int64_t count_size() const override { return MIN_SIZE; }
};

}  // namespace orvek::recipe
