// Turns the per-step progress fractions of a job into one job-wide percentage. Each step gets
// a share of 100 by the bytes it moves; a block (85 percent) is reserved for the flash steps
// that multi-flash steps produce at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "recipe/action.h"

namespace orvek::driver {

class ProgressCount {
 public:
  struct Share {
    double size = 0;             // weight in bytes
    double percent = 0;          // share of the whole job
    std::optional<double> real;  // part of the share reached so far
  };

  // Weighs one step (its count_size), remembering whether it is a multi-flash step.
  void set_action(const recipe::Action& action);
  // Turns the weights into shares; call once, after every step is weighed.
  void statistics();
  // Shares out one multi-flash step's block among the flash steps it produced.
  void re_add_actions(const recipe::ActionList& actions);
  // Records that step `id` reached `fraction` of its work; unknown ids are ignored. Costs a
  // lookup, not a pass over every step.
  void calculate_progress(const std::string& id, double fraction);

  double progress_sum() const { return progress_sum_; }
  const std::map<std::string, Share>& action_size_record() const { return action_size_record_; }
  double all_size() const { return all_size_; }
  double multi_flash_size() const { return multi_flash_size_; }

 private:
  std::map<std::string, Share> action_size_record_;
  double all_size_ = 0;
  double progress_sum_ = 0;
  double multi_flash_size_ = 0;
  double multi_flash_progress_ = 0.85;
  double other_flash_progress_ = 1 - 0.85;
  bool exist_multi_flash_ = false;
  // Several multi-flash steps share the reserved block equally.
  int multi_flash_steps_ = 0;
};

}  // namespace orvek::driver
