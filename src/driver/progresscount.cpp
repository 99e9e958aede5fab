#include "driver/progresscount.h"

namespace orvek::driver {

void ProgressCount::set_action(const recipe::Action& action) {
  const auto weight = static_cast<double>(action.count_size());
  if (action.is_multi_flash()) {
    exist_multi_flash_ = true;
    ++multi_flash_steps_;
  }
  all_size_ += weight;
  action_size_record_[action.id()] = Share{weight, 0, std::nullopt};
}

void ProgressCount::statistics() {
  if (exist_multi_flash_) {
    if (all_size_ == 0) {
      // Nothing but multi-flash steps: their flash steps get the whole job.
      multi_flash_progress_ = 1;
      other_flash_progress_ = 0;
    } else {
      all_size_ /= other_flash_progress_;
    }
  }
  multi_flash_size_ = all_size_ * multi_flash_progress_;
  for (auto& [id, share] : action_size_record_) share.percent = all_size_ > 0 ? share.size / all_size_ * 100 : 0;
}

void ProgressCount::re_add_actions(const recipe::ActionList& actions) {
  double total = 0;
  for (const auto& a : actions) total += static_cast<double>(a->count_size());
  if (actions.empty() || total <= 0) return;
  const double block = multi_flash_progress_ * 100 / (multi_flash_steps_ > 0 ? multi_flash_steps_ : 1);
  for (const auto& a : actions) {
    const auto weight = static_cast<double>(a->count_size());
    action_size_record_[a->id()] = Share{weight * (multi_flash_size_ / total), block * weight / total, std::nullopt};
  }
}

void ProgressCount::calculate_progress(const std::string& id, double fraction) {
  auto it = action_size_record_.find(id);
  if (it == action_size_record_.end()) return;
  const double real = it->second.percent * fraction;
  // Moved by the step's change alone: summing every record again on each report made a
  // table of tens of thousands of images quadratic.
  progress_sum_ += real - it->second.real.value_or(0);
  it->second.real = real;
}

}  // namespace orvek::driver
