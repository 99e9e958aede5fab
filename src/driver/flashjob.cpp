/*
 * Adapts FlashServer to the FlashJob interface, supplying the feedback client and the device
 * session opener, so that the entry point needs neither.
 */
#include "driver/flashjob.h"

#include "driver/flashserver.h"
#include "driver/jobparts.h"

namespace orvek::driver {
namespace {

class FlashServerJob : public FlashJob {
 public:
  explicit FlashServerJob(const FlashOptions& opt) : server_(opt, make_feedback_client(opt), open_device_session) {}

  JobOutcome try_run() override { return server_.try_run(); }
  void close() override { server_.close(); }

 private:
  FlashServer server_;
};

}  // namespace

// Building the job opens no device; that waits for try_run().
std::unique_ptr<FlashJob> make_flash_job(const FlashOptions& opt) { return std::make_unique<FlashServerJob>(opt); }

}  // namespace orvek::driver
