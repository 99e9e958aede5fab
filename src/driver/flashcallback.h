// The job's reporting sink: receives info and error texts, step progress and the result, and
// routes them to the feedback client or to standard output (console lines when a feedback
// address was given but could not be reached; plain lines and a progress bar when the client
// never connected because no address was given).
#pragma once

#include <iostream>
#include <ostream>
#include <string>

#include "base/errorcode.h"
#include "driver/feedbackclient.h"
#include "driver/progresscount.h"
#include "recipe/handlers.h"

namespace orvek::driver {

class FlashCallBack : public recipe::ActionHandlers {
 public:
  // Borrows `progress_count` and `out`, which must outlive the sink.
  explicit FlashCallBack(ProgressCount& progress_count, std::ostream& out = std::cout)
      : progress_count_(progress_count), out_(out) {}

  // Borrows `feedback` (may be null: no client, console lines).
  void set_feedback(FeedbackClient* feedback) { feedback_ = feedback; }

  void info_cb(const std::string& text) override;
  void error_cb(const std::string& text);
  // Reports the job's percentage when its whole number changed; never 0 (also when a retry
  // takes it down), never 100 (that is only progress_over's).
  void progress_cb(double fraction, const std::string& id) override;
  // Reports 100.
  void progress_over();
  void over(base::Result result);

  int last_progress() const { return last_progress_; }

 private:
  void text_report(const char* key, const std::string& text, bool sent);

  ProgressCount& progress_count_;
  std::ostream& out_;
  FeedbackClient* feedback_ = nullptr;
  int last_progress_ = 0;
};

}  // namespace orvek::driver
