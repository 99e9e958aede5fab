// One emulated device: its place on the bus, its claim, the packets waiting on its IN
// endpoint, its fastboot and ADB behaviour, the faults it still has to show and the log
// of what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/adbmodel.h"
#include "daemon/config.h"
#include "daemon/fastbootmodel.h"

namespace vusb {

class Bus;

// libusb error codes as the lab hands them to its clients.
enum UsbStatus : int {
  kSuccess = 0,
  kErrorIo = -1,
  kErrorAccess = -3,
  kErrorNoDevice = -4,
  kErrorNotFound = -5,
  kErrorBusy = -6,
  kErrorTimeout = -7,
  kErrorOverflow = -8,
  kErrorPipe = -9,
  kErrorNotSupported = -12,
};

struct TransferResult {
  int status;
  uint64_t transferred;
};

// How the server moves the payload of a bulk OUT transfer: read into a place, or drop.
struct PayloadSource {
  std::function<bool(void* into, size_t size)> read;
  std::function<bool(uint64_t size)> discard;
};

class Device {
 public:
  // Makes the state directory of the device and its partition files. Throws std::runtime_error.
  Device(DeviceConfig config, const std::string& state_dir, Bus& bus);

  const std::string& name() const { return config_.name; }
  uint32_t instance() const { return instance_.load(); }

  // --- Everything below takes the device's lock itself.
  void Plug(const Return& where);
  void Unplug(const Return& back);
  nlohmann::json Record();  // the bus-listing entry; empty when off the bus
  nlohmann::json State(bool with_digests);
  double EnumerationDelay();
  void AddFault(Fault fault, bool at_start);

  // `as_windows`: opened by a Windows program (the Windows build of the lab's libusb), to
  // which the device's Windows driver model applies (DeviceConfig::windows_driver).
  int Open(uint32_t instance, bool as_windows = false);
  // `holder_alive` tells whether the client connection holding the interface is still there:
  // the kernel releases what a process claimed as it exits, before anyone sees it gone, while
  // the lab learns of a closed connection only when that client's thread reads its end.
  int Claim(uint32_t instance, uint64_t connection, int interface, const std::function<bool(uint64_t)>& holder_alive);
  int Release(uint32_t instance, uint64_t connection, int interface);
  void ReleaseAll(uint64_t connection);
  int KernelDriver(uint32_t instance, int interface, int action);  // 0 query, 1 detach, 2 attach
  int ReadString(uint32_t instance, int index, std::string& text);
  TransferResult BulkOut(uint32_t instance, uint64_t connection, int endpoint, uint64_t length, unsigned timeout_ms,
                         const PayloadSource& payload);
  // `alive` is asked now and then while waiting, so a vanished client stops the wait.
  int BulkIn(uint32_t instance, uint64_t connection, int endpoint, uint64_t length, unsigned timeout_ms,
             std::string& data, const std::function<bool()>& alive);
  int ClearHalt(uint32_t instance, int endpoint);
  // A USB port reset: the device forgets its protocol state (a download under way, where
  // the next offset-less piece goes, the ADB session) and what waits on its IN endpoint; it
  // stays at its port and keeps its claim, as libusb claims the interface again.
  int Reset(uint32_t instance);

  // Fastboot over TCP shares the device's state; the caller carries the packets.
  void TcpConnected();
  // Returns false when the TCP connection must end (reboot, continue).
  bool TcpMessage(const PayloadSource& payload, uint64_t length, const FastbootModel::Sink& out);

 private:
  using Lock = std::unique_lock<std::mutex>;
  void Log(const std::string& line);
  void Push(std::string packet);
  void PlugLocked(const Return& where);
  void UnplugLocked(const Return& back);
  void LeaveWhenDrained(const Return& back);
  int CheckClaimed(uint32_t instance, uint64_t connection) const;
  bool WaitUntil(Lock& lock, uint32_t instance, std::chrono::steady_clock::time_point deadline);
  // `over_usb`: the answer may be held back (a slow flash) and pushed to the IN endpoint later.
  FastbootModel::After FastbootCommand(const std::string& command, const FastbootModel::Sink& out,
                                       bool over_usb = false);
  // The packets of a flash that takes `seconds` to write, pushed when it is written, with an
  // INFO every keep_alive_ms meanwhile.
  void DeferAnswer(std::vector<std::string> packets, double seconds, const std::string& partition);
  // When the host's time limit of `timeout_ms` (0: none) runs out, on the device's clock.
  std::chrono::steady_clock::time_point TransferDeadline(unsigned timeout_ms) const;
  // The largest packet of the bulk endpoints at the current speed.
  size_t PacketSize() const;
  void PopInFront();
  // A reset or a new plug: no halt, no stall armed, no answer still being written.
  void ForgetHabitState();
  std::vector<Fault*> FiringFaults(const std::string& command);
  void ApplyPropertyFault(const Fault& fault);
  void ScheduleTimedFault(size_t index, double delay_s);
  TransferResult ReceiveData(uint64_t budget, const PayloadSource& payload, const FastbootModel::Sink& out);
  TransferResult ReceiveCommand(uint64_t budget, const PayloadSource& payload, const FastbootModel::Sink& out);

  Bus& bus_;
  std::mutex mu_;
  std::condition_variable changed_;
  DeviceConfig config_;
  std::atomic<uint32_t> instance_{0};
  PortPath port_;
  int speed_;
  Mode mode_;
  int address_ = 0;
  uint64_t claimer_ = 0;
  bool kernel_bound_ = false;
  std::deque<std::string> in_queue_;
  // Bulk IN transfers the host asked for (on a claimed interface), for `vusbctl state`.
  uint64_t in_transfers_ = 0;
  uint64_t in_timeouts_ = 0;
  unsigned last_in_limit_ms_ = 0;
  bool leave_when_drained_ = false;
  Return drained_return_;
  std::optional<uint64_t> leave_at_byte_;
  Return leave_return_;
  // Bootloader habits: halted endpoints (until a clear-halt, a reset or a new plug), a stall
  // armed inside a download, whether the host has begun to read the front IN response, a
  // flash answer still being written.
  bool halted_in_ = false;
  bool halted_out_ = false;
  std::optional<uint64_t> stall_at_byte_;
  bool in_front_started_ = false;
  bool answer_pending_ = false;
  // Counts the flashes whose answer was deferred; a scheduled answer is given only by the last.
  uint64_t deferred_flashes_ = 0;
  FastbootModel fastboot_;
  AdbModel adb_;
  std::ofstream log_file_;
  std::vector<std::string> log_;
};

}  // namespace vusb
