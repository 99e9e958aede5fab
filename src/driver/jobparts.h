// The feedback channel and the device session that a real job uses.
#pragma once

#include <memory>

#include "driver/feedbackclient.h"
#include "driver/flashoptions.h"
#include "fastboot/devicesession.h"

namespace orvek::driver {

// The feedback channel for `opt.tcpAddress` (none given: a client that never connects).
std::unique_ptr<FeedbackChannel> make_feedback_client(const FlashOptions& opt);

// The device session for the job; opens the device when `connect` is true.
// Throws FastbootDeviceInitException when it cannot.
std::unique_ptr<fastboot::DeviceSession> open_device_session(const FlashOptions& opt, bool connect);

}  // namespace orvek::driver
