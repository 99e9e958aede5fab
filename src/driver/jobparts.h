// The feedback channel and the device session that a real job uses.
#pragma once

#include <memory>

#include "driver/feedbackclient.h"
#include "driver/flashoptions.h"
#include "fastboot/devicesession.h"
#include "fastboot/fastbootaction.h"

namespace orvek::driver {

// The feedback channel for `opt.tcpAddress` (none given: a client that never connects).
std::unique_ptr<FeedbackChannel> make_feedback_client(const FlashOptions& opt);

// The session's switches, from the process-wide settings ("--debug", "--disable_gzip",
// "-gzip_level", "-gzip_cache_dir").
fastboot::SessionSettings session_settings();

// The device session on `opt` (serial, port path, flash directory): the simulated one when
// `simulate`, else the one that talks to the device, its plain lines on standard output and
// its warnings on standard error. Opens nothing: the device is reached by each operation.
std::unique_ptr<fastboot::DeviceSession> make_device_session(const FlashOptions& opt, bool simulate);

// The job's session: make_device_session, and outside simulation the device opened at once.
// Throws base::FastbootDeviceInitException when it cannot be opened.
std::unique_ptr<fastboot::DeviceSession> open_device_session(const FlashOptions& opt, bool simulate);

}  // namespace orvek::driver
