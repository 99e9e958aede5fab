/*
 * Holds callers of passed() on a condition variable until settle() stores the first verdict and
 * wakes them all.
 */
#include "image/piececheck.h"

namespace orvek::image {

bool PieceCheck::passed() const {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return verdict_.has_value(); });
  return *verdict_;
}

void PieceCheck::settle(bool passed) {
  {
    std::lock_guard lock(mutex_);
    if (verdict_) return;
    verdict_ = passed;
  }
  settled_.notify_all();
}

}  // namespace orvek::image
