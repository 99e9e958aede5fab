// The device session: the one object through which the job, the recipe actions and the
// single-command mode reach the device. No connection is trusted from one operation to the
// next: before each one the session closes what it holds, looks at the bus again, follows
// its device to a new port (a device that comes back at another USB speed sits on another
// port) and opens a fresh connection.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "base/portpath.h"
#include "fastboot/commands.h"
#include "fastboot/deviceidentity.h"
#include "fastboot/devicesession.h"
#include "fastboot/exceptionhandler.h"
#include "fastboot/flashstrategies.h"
#include "fastboot/sessionbus.h"

namespace orvek::fastboot {

struct FastbootOpt {
  // Learned at the first connection, updated by refresh_serial; absent until then.
  std::optional<std::string> flashSerial;
  // Updated by refresh_serial when the device moves.
  base::PortPath flashPortPath;
  // The flash directory, where fastboot_stage looks its files up.
  std::string flashFilePath;
};

// The job's switches that the session obeys.
struct SessionSettings {
  // "--debug": a failure the guard did not expect is described (DebugReport).
  bool debug = false;
  FlashSettings flash;
};

class FastbootAction final : public DeviceSession {
 public:
  static constexpr const char* FAIL = "FAIL";
  static constexpr int RETRY_CONNECT = 10;

  // Plain lines (the serial learned, reconnections, resets, a device followed to another
  // port, and the flashing strategies' lines) go to `out`; warnings of the image layer and
  // debug descriptions to `err`. Borrows both, which must outlive the session. `bus` absent:
  // the USB bus. No I/O.
  FastbootAction(FastbootOpt options, std::ostream& out, std::ostream& err, SessionSettings settings = {},
                 std::unique_ptr<SessionBus> bus = nullptr);

  // Connects once, without retry. Returns *this. Throws base::FastbootDeviceInitException
  // with the failure's text, and the cause AccessDenied when the device could not be opened
  // for lack of permission.
  FastbootAction& build();

  // The guarded operations (devicesession.h). Each but fastboot_reboot reconnects first.
  OperationResult fastboot_flash(const std::string& partition, const std::string& file, const InfoCallback& info_back,
                                 const ProgressCallback& progress_callback, std::optional<int> gzip_level,
                                 std::int64_t timeout_ms) override;
  OperationResult fastboot_stage(const std::string& source_file, const ProgressCallback& progress_back,
                                 const InfoCallback& info_back, std::int64_t timeout_ms) override;
  std::string fastboot_oem(const std::string& cmd, std::int64_t timeout_us, const InfoCallback& info_cb) override;
  std::string fastboot_getvar(const std::string& cmd, const InfoCallback& info_cb, std::int64_t timeout_ms) override;
  std::string fastboot_command(const std::string& command, std::int64_t timeout_ms,
                               const InfoCallback& info_cb) override;
  OperationResult fastboot_continue(const InfoCallback& info_back) override;
  // Runs on the current command object, without reconnecting.
  OperationResult fastboot_reboot() override;

  // Closes the current command object, ignoring every failure; the object stays current.
  // A device left in an unknown state by a failed exchange is reset first, through the
  // connection of that exchange (once, without waiting for it), so that the next job finds it
  // knowing nothing of this one.
  void close() override;
  // Close, then up to RETRY_CONNECT attempts of refresh_serial and connect, 2 s apart.
  // Throws SessionFailure("Fastboot disconnected and unable to reconnect successfully!") with
  // the cause of the last attempt's failure. Then the device is reset (USB reset) and
  // connected again the same way, followed wherever it comes back: at the session's first
  // call (silently; a device that cannot be reset then is taken as it is), and after an
  // exchange that failed other than by the device's own refusal of a command (told; when
  // the device cannot be reset, throws SessionFailure saying so, and nothing is sent to it).
  void reset(const InfoCallback& info_cb = nullptr);
  // Finds the session's device on the bus by the rules of deviceidentity.h: follows it to a
  // new port, or adopts a changed serial at its port. Throws std::runtime_error when the
  // device is not on the bus or cannot be told from another one, and what listing the bus or
  // reading a serial throws. Does nothing before the first connection attempt.
  void refresh_serial(const InfoCallback& info_cb = nullptr);

  const FastbootOpt& options() const { return opt_; }

 private:
  void close_connection();
  void connect_with_retries(const InfoCallback& info_cb);
  // Resets the connected device after the failed exchange `unsettled_` names.
  void bring_back(const InfoCallback& info_cb);
  // Runs one exchange with the device; when it fails, the device is taken to be in an
  // unknown state (unless it only refused a simple command) and is reset before the next.
  template <typename Body>
  auto exchange(bool moves_data, Body&& body) -> decltype(body());
  // Before an operation that sends data (`partition` unknown) or a flash of `partition`: when
  // the last command the device handled was a flash whose series the next flash could continue
  // (any partition's, for data whose flash is not known yet), the device is taken to need a
  // reset first.
  void end_open_series(const std::optional<std::string>& partition);
  // The line told at the first write the host refused for want of USB memory.
  void tell_memory_refusal(std::size_t refused);
  // Connects at the port of the options. The first connection learns the device's serial;
  // every later one checks it and fails (closed again) on any other device.
  void make_fastboot_device();
  void learn_serial(const std::string& serial);
  // Prints the serial learned at the first connection, once.
  void tell_serial();
  void move_to(const SeenDevice& device, const InfoCallback& info_cb);
  // The callback of the oem and command operations: INFO texts to `info_cb`, the final text
  // to `result`; a FAIL throws its text.
  MessageCallback info_only_callback(const InfoCallback& info_cb, std::string* result) const;
  // Polls the bus until the session's device is no longer at its port with its serial, for
  // at most `timeout_ms` and 3 s; a device that stays is left to the next operation.
  void wait_until_gone(std::int64_t timeout_ms);
  // The callback handed to the command layer for every INFO, OKAY and FAIL packet.
  MessageCallback message_callback(const InfoCallback& info_cb, std::string* result, bool cut_at_nul) const;

  // The guard's description of unexpected failures: on `out` and `err` with "--debug".
  DebugReport debug_report() const;

  FastbootOpt opt_;
  std::unique_ptr<SessionBus> bus_;
  std::ostream& out_;
  std::ostream& err_;
  SessionSettings settings_;
  // Null until the first connection attempt.
  std::unique_ptr<FastbootCommands> fastboot_device_;
  std::string oem_res_;
  std::string var_res_;
  // Every serial the walks have seen on two devices at once (deviceidentity.h).
  std::set<std::string> shared_serials_;
  bool serial_untold_ = false;
  // The last reason printed for not finding the device, so a wait prints it once.
  std::string last_refusal_;
  // The failed exchange after which the device's state is unknown, until it is reset.
  std::optional<std::string> unsettled_;
  bool memory_refusal_told_ = false;
  // Set when the device, left unknown, could not be found again: the failure every later
  // operation throws at once, and its cause.
  std::optional<std::pair<std::string, base::DeviceFailureCause>> lost_;
  // Whether this session reset its device yet (its first operation does).
  bool reset_once_ = false;
  // The last command the device handled, in its wire form, whichever operation sent it;
  // empty after a reset. A "flash:" here means the device may still place offset-less pieces
  // after that flash's last one.
  std::string last_command_;
};

}  // namespace orvek::fastboot
