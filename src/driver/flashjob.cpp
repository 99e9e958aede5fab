#include "driver/flashjob.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "driver/exceptions.h"
#include "driver/flashserver.h"
#include "driver/jobparts.h"

namespace orvek::driver {

int run_flash_job(FlashOptions opt) {
  FlashServer server(opt, make_feedback_client(opt), open_device_session);
  const JobOutcome outcome = server.try_run();
  if (outcome == JobOutcome::simulated_failure) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server.close();
  std::cout << "<-------------flash over ---------------->" << std::endl;
  return outcome == JobOutcome::success ? 0 : 1;
}

}  // namespace orvek::driver
