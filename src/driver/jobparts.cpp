#include "driver/jobparts.h"

#include <chrono>
#include <thread>

#include "driver/exceptions.h"

namespace orvek::driver {
namespace {

// Stands in for the Socket.IO client until it is part of the build: a given address counts as
// a server that cannot be reached, no address as a client that never connected.
class UnreachableFeedback : public FeedbackChannel {
 public:
  explicit UnreachableFeedback(bool has_address) : has_address_(has_address) {}
  void connect_channel() override {
    if (!has_address_) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    throw TcpFeedBackConnectError("no feedback client in this build");
  }
  void close_channel() override {}
  bool send_progress(int) override { return false; }
  bool send_flash_log(const std::string&) override { return false; }
  bool send_flash_error_log(const std::string&) override { return false; }
  bool send_flash_result(Result) override { return false; }

 private:
  bool has_address_;
};

// Every operation of a simulated job answers after half a second without a device.
class SimulatedSession : public fastboot::DeviceSession {
 public:
  static constexpr const char* ANSWER = "simulate-execute";

  fastboot::OperationResult fastboot_flash(const std::string&, const std::string&,
                                           const fastboot::InfoCallback&,
                                           const fastboot::ProgressCallback&, std::optional<int>,
                                           std::int64_t) override {
    return answer();
  }
  fastboot::OperationResult fastboot_stage(const std::string&, const fastboot::ProgressCallback&,
                                           const fastboot::InfoCallback&, std::int64_t) override {
    return answer();
  }
  std::string fastboot_oem(const std::string&, std::int64_t, const fastboot::InfoCallback&) override {
    return answer().value;
  }
  std::string fastboot_getvar(const std::string&, const fastboot::InfoCallback&,
                              std::int64_t) override {
    return answer().value;
  }
  fastboot::OperationResult fastboot_continue(const fastboot::InfoCallback&) override {
    return answer();
  }
  fastboot::OperationResult fastboot_reboot() override { return answer(); }
  void close() override {}

 private:
  static fastboot::OperationResult answer() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return fastboot::OperationResult::text(ANSWER);
  }
};

}  // namespace

std::unique_ptr<FeedbackChannel> make_feedback_client(const FlashOptions& opt) {
  return std::make_unique<UnreachableFeedback>(opt.tcpAddress.has_value());
}

std::unique_ptr<fastboot::DeviceSession> open_device_session(const FlashOptions&, bool connect) {
  if (connect) throw FastbootDeviceInitException("no device session in this build");
  return std::make_unique<SimulatedSession>();
}

}  // namespace orvek::driver
