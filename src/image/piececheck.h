// The verdict on a piece handed out while its bytes were still being checked: the piece may
// go down to the device meanwhile, but the device may write it only once it passed. The
// producer settles it; whoever sends the piece waits for it before the write.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace orvek::image {

class PieceCheck {
 public:
  // Waits until the check is settled; true when the piece passed.
  bool passed() const;

  // The first verdict given counts; later ones are ignored.
  void settle(bool passed);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  std::optional<bool> verdict_;
};

// Settles a check as failed when it goes, unless it was settled before: a producer that fails
// or is stopped in the middle of a check never leaves the sender waiting.
class PendingCheck {
 public:
  PendingCheck() : check_(std::make_shared<PieceCheck>()) {}
  ~PendingCheck() { check_->settle(false); }
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;

  std::shared_ptr<const PieceCheck> verdict() const { return check_; }
  void settle(bool passed) { check_->settle(passed); }

 private:
  std::shared_ptr<PieceCheck> check_;
};

}  // namespace orvek::image
