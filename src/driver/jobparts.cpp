#include "driver/jobparts.h"

#include "driver/tcphandler.h"
#include "fastboot/fastbootaction.h"

namespace orvek::driver {

std::unique_ptr<FeedbackChannel> make_feedback_client(const FlashOptions& opt) {
  return std::make_unique<TcpHandler>(opt);
}

std::unique_ptr<fastboot::DeviceSession> open_device_session(const FlashOptions& opt, bool connect) {
  auto session = std::make_unique<fastboot::FastbootAction>(
      fastboot::FastbootOpt{opt.flashSerial, opt.flashPortPath, opt.flashFilePath});
  // A simulated session answers every operation itself and never touches the bus.
  if (connect) session->build();
  return session;
}

}  // namespace orvek::driver
