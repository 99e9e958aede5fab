#include "driver/jobparts.h"
#include "base/pathtext.h"

#include <iostream>

#include "driver/config.h"
#include "driver/tcphandler.h"
#include "fastboot/simulatedsession.h"

namespace orvek::driver {

namespace {

std::unique_ptr<fastboot::FastbootAction> make_real_session(const FlashOptions& opt) {
  return std::make_unique<fastboot::FastbootAction>(
      fastboot::FastbootOpt{opt.flashSerial, opt.flashPortPath, opt.flashFilePath}, std::cout, std::cerr,
      session_settings());
}

}  // namespace

std::unique_ptr<FeedbackChannel> make_feedback_client(const FlashOptions& opt) {
  return std::make_unique<TcpHandler>(opt);
}

fastboot::SessionSettings session_settings() {
  fastboot::SessionSettings session;
  session.debug = settings.debug;
  session.flash.disable_gzip = settings.disable_gzip;
  session.flash.gzip_level = settings.gzip_level;
  if (settings.gzip_cache_dir) session.flash.gzip_cache_dir = base::path_from_utf8(*settings.gzip_cache_dir);
  return session;
}

std::unique_ptr<fastboot::DeviceSession> make_device_session(const FlashOptions& opt, bool simulate) {
  if (simulate) return std::make_unique<fastboot::SimulatedSession>();
  return make_real_session(opt);
}

std::unique_ptr<fastboot::DeviceSession> open_device_session(const FlashOptions& opt, bool simulate) {
  if (simulate) return make_device_session(opt, simulate);
  // Held as the concrete type until build() returns; if build() throws, the unique_ptr destroys
  // the half-opened session on the way out.
  std::unique_ptr<fastboot::FastbootAction> session = make_real_session(opt);
  session->build();
  return session;
}

}  // namespace orvek::driver
