// One flash job: connects the feedback channel, opens the device, checks the flash directory
// and its recipe, turns the recipe into actions, expands multi-flash steps, weighs and runs the
// actions, optionally reboots, and reports the outcome.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "driver/feedbackclient.h"
#include "driver/flashcallback.h"
#include "driver/flashoptions.h"
#include "driver/modes.h"
#include "driver/progresscount.h"
#include "fastboot/devicesession.h"
#include "recipe/action.h"
#include "recipe/yamlnode.h"

namespace orvek::driver {

// The recipe file of every flash directory.
inline constexpr const char* FLASH_CONFIG = "fastboot.yaml";

// Makes the job's device session on its options (serial, port path, flash directory): the
// simulated one when `simulate`, else one that talks to the device, opened at once. Throws
// base::FastbootDeviceInitException when the device cannot be opened.
using SessionOpener = std::function<std::unique_ptr<fastboot::DeviceSession>(const FlashOptions& opt, bool simulate)>;

class FlashServer {
 public:
  // Owns `feedback`; borrows `out` (reports and listing) and `err` (the simulated failure
  // text, advice on a failure's cause), which must outlive the server. Opens nothing.
  FlashServer(FlashOptions opt, std::unique_ptr<FeedbackChannel> feedback, SessionOpener opener,
              std::ostream& out = std::cout, std::ostream& err = std::cerr);

  // Runs the job once. Outside simulation every failure is caught and reported ("Flashing
  // failed!", its text, the result fail), with a line of advice on `err` when the failure's
  // cause has a remedy (failurehint.h); the session is released either way.
  JobOutcome try_run();
  // release_fastboot, then closes the feedback channel.
  void close();
  // Closes and forgets the session, if one is open.
  void release_fastboot();
  // The dump mode: prints the flashable files that the package's "relate_dts" table declares.
  void dump_flash_file();

  // Throws FlashFileNotExistException or FastbootYamlNotFoundException.
  void _check_flash_file_dir();
  // Throws FastbootYamlLoadException (or FastbootYamlNotFoundException).
  recipe::YamlNode _load_flash_config() const;

  const recipe::ActionList& actions() const { return _actions; }

 private:
  void _run();
  void connect_feedback();
  void _init_fastboot();
  void _check_flash_config();
  void _generate_actions(const recipe::YamlNode& data);
  void _build_multi_action();
  void dump_all_action();
  void _validate_actions();
  void _count_progress_size();
  void _run_all_action();
  // Runs one action; a skipped step, a step that failed (with or without skip_fail) and a
  // condition that cannot be evaluated leave one plain line naming the step at `position`
  // ("step 3 of 7", "step 5 of 7, image 2 of 4") before the job goes on or reports.
  void _run_single_action(recipe::Action& action, const std::string& position);
  std::optional<std::size_t> find_action_index_by_id(const std::string& id) const;
  void _try_dump_flash_file();

  FlashOptions _opt;
  std::optional<std::string> _fastboot_yml_path;
  recipe::ActionList _actions;
  SessionOpener _opener;
  std::unique_ptr<fastboot::DeviceSession> _fastboot_act;
  ProgressCount _progress_count;
  std::unique_ptr<FeedbackChannel> _tcp_feedback;
  std::ostream& _out;
  std::ostream& _err;
  FlashCallBack _handlers;
};

// The dump mode on `flash_dir`: a server with no feedback channel and no session.
void dump_flash_file(const std::string& flash_dir, std::ostream& out = std::cout);

}  // namespace orvek::driver
