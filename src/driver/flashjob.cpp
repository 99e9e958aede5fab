#include "driver/flashjob.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "driver/flashserver.h"
#include "driver/jobparts.h"

namespace orvek::driver {
namespace {

class FlashServerJob : public FlashJob {
 public:
  explicit FlashServerJob(const FlashOptions& opt)
      : server_(opt, make_feedback_client(opt), open_device_session) {}

  bool try_run() override {
    const JobOutcome outcome = server_.try_run();
    if (outcome == JobOutcome::simulated_failure) {
      // The simulated job ends here, without the pause and over line of a real one. The
      // feedback client still delivers the events it has queued and leaves the namespace:
      // exiting under it would drop the last reports before the failure.
      server_.close();
      std::cout << std::flush;
      std::fflush(stdout);
      std::exit(1);
    }
    return outcome == JobOutcome::success;
  }
  void close() override { server_.close(); }

 private:
  FlashServer server_;
};

}  // namespace

std::unique_ptr<FlashJob> make_flash_job(const FlashOptions& opt) {
  return std::make_unique<FlashServerJob>(opt);
}

}  // namespace orvek::driver
