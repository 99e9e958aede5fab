// Where the reporting sink sends reports when the job has a feedback channel. The Socket.IO
// client implements it; tests use a recording one.
#pragma once

#include <string>

#include "driver/errorcode.h"

namespace orvek::driver {

class FeedbackClient {
 public:
  virtual ~FeedbackClient() = default;
  // Each gives true when the event went out, false when it did not (never connected, or the
  // emit failed); the sink then falls back to standard output.
  virtual bool send_progress(int progress) = 0;
  virtual bool send_flash_log(const std::string& log) = 0;
  virtual bool send_flash_error_log(const std::string& log) = 0;
  virtual bool send_flash_result(Result result) = 0;
};

}  // namespace orvek::driver
