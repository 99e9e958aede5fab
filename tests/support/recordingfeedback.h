// A feedback channel for unit tests: every event becomes one line of text in a list the test
// owns (the job owns the channel and may drop it first).
#pragma once

#include <string>
#include <vector>

#include "base/errorcode.h"
#include "base/exceptions.h"
#include "driver/feedbackclient.h"

namespace orvek::testing {

class RecordingFeedback : public driver::FeedbackChannel {
 public:
  explicit RecordingFeedback(std::vector<std::string>& events) : events_(events) {}

  // False: connecting fails as an unreachable server does.
  bool reachable = true;
  // Whether each send goes out; false makes the sink fall back to standard output.
  bool accept = true;

  void connect_channel() override {
    if (!reachable) throw base::TcpFeedBackConnectError("Connection error refused");
  }
  void close_channel() override { events_.push_back("close"); }
  bool send_progress(int p) override { return note("progress " + std::to_string(p)); }
  bool send_flash_log(const std::string& t) override { return note("log " + t); }
  bool send_flash_error_log(const std::string& t) override { return note("error_log " + t); }
  bool send_flash_result(base::Result r) override { return note(std::string("result ") + base::to_string(r)); }

 private:
  bool note(std::string event) {
    events_.push_back(std::move(event));
    return accept;
  }

  std::vector<std::string>& events_;
};

}  // namespace orvek::testing
