// The job's feedback channel as the job and its reporting sink see it. The Socket.IO client
// stands behind it; tests use a recording one.
#pragma once

#include <string>

#include "base/errorcode.h"

namespace orvek::driver {

class FeedbackClient {
 public:
  virtual ~FeedbackClient() = default;
  // Each gives true when the event is on its way to the server (the client delivers it, or
  // prints it as a console line at close when the server never received it), false when it
  // is not (the client never connected); the sink then falls back to standard output.
  virtual bool send_progress(int progress) = 0;
  virtual bool send_flash_log(const std::string& log) = 0;
  virtual bool send_flash_error_log(const std::string& log) = 0;
  virtual bool send_flash_result(base::Result result) = 0;
};

// The channel as the job owns it: the senders plus connecting and closing.
class FeedbackChannel : public FeedbackClient {
 public:
  // One connection attempt (a pause after a failure). Returns at once when no address was
  // given. Throws TcpFeedBackConnectError when the server cannot be reached.
  virtual void connect_channel() = 0;
  // Delivers what is still queued within a bounded time, prints what the server never
  // received as console lines, and disconnects, if connected; never throws.
  virtual void close_channel() = 0;
};

}  // namespace orvek::driver
