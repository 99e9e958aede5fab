/*
 * Plays one emulated USB device: its presence on the bus, the claim on its interface, its bulk
 * endpoints and the faults it injects. Bytes from the host enter through BulkOut, which hands them
 * to a running download, to the fastboot command path or to the ADB model; their answers are
 * queued by Push and read by BulkIn. TCP messages share the fastboot path but answer straight
 * through the caller's sink. One mutex guards the state, and changed_ wakes transfers that wait
 * for packets, a finished flash or a departure. instance_ is nonzero only while the device is
 * plugged and differs at each plug, so calls and scheduled tasks that belong to an earlier plug
 * can tell that they are stale.
 */
#include "daemon/device.h"

#include <fnmatch.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "daemon/bus.h"
#include "daemon/sha256.h"

namespace vusb {
namespace {

// In a USB endpoint address the top bit marks the direction to the host, so these are the two
// directions of endpoint number 1.
constexpr int kFastbootOut = 0x01;
constexpr int kFastbootIn = 0x81;
// Longest fastboot command that is read into memory; a longer one is discarded and answered with
// FAIL over USB, and ends the connection over TCP.
constexpr uint64_t kMaxCommand = 4096;
// A host that never reads the last answer must not keep a rebooting device on the bus.
constexpr std::chrono::milliseconds kDrainGrace{1000};
// BulkIn waits in slices of this length, so that it can ask between them whether its client is
// still there, even when the transfer has no time limit.
constexpr std::chrono::milliseconds kAlivePoll{200};
constexpr uint8_t kSerialIndex = 3;

// Creates the missing parent directories too, so the device's own directory, which also holds
// commands.log, exists after this call.
std::string PartitionDir(const std::string& state_dir, const std::string& name) {
  std::string dir = state_dir + "/" + name + "/partitions";
  std::filesystem::create_directories(dir);
  return dir;
}

// These types change the device itself rather than the answer to a command, so they can fire from
// the scheduler without any command.
bool IsTimedType(const std::string& type) {
  return type == "unplug" || type == "replug" || type == "serial_unreadable" || type == "slow_enumeration" ||
         type == "rate";
}

// Gives the packets a fault sends ahead of the answer, or an empty list for a type that only acts
// in some other way.
std::vector<std::string> NoisePackets(const Fault& fault) {
  if (fault.type == "unknown_header") return {"WHAT" + fault.message};
  if (fault.type == "lower_case_header") return {"okay" + fault.message};
  if (fault.type == "empty_packet") return {""};
  // The length is given because the bytes are not plain text: 4 for INFO, 3 raw bytes, 10
  // characters and a final raw byte make 18. 0xff and 0xfe never occur in UTF-8, and 0xc3 needs a
  // continuation byte that the bracket is not.
  if (fault.type == "non_utf8") return {std::string("INFO\xff\xfe\xc3(bad utf-8\x80", 18)};
  if (fault.type == "info_flood") {
    std::vector<std::string> flood;
    for (int i = 0; i < fault.count; ++i) flood.push_back("INFOflood line " + std::to_string(i + 1));
    return flood;
  }
  return {};
}

}  // namespace

Device::Device(DeviceConfig config, const std::string& state_dir, Bus& bus)
    : bus_(bus),
      config_(std::move(config)),
      port_(config_.port),
      speed_(config_.speed),
      mode_(config_.mode),
      fastboot_(config_, PartitionDir(state_dir, config_.name)),
      adb_(config_.adb_auth),
      log_file_(state_dir + "/" + config_.name + "/commands.log") {
  // The faults are taken out and the list emptied before each is added again, because AddFault
  // appends to that same list while it narrows patterns and schedules the timed ones.
  std::vector<Fault> faults = std::move(config_.faults);
  config_.faults.clear();
  for (auto& fault : faults) AddFault(std::move(fault), true);
}

// Callers hold mu_. The line is kept in memory for State and flushed to the file at once, so that
// a reader of the file sees events as they happen.
void Device::Log(const std::string& line) {
  log_.push_back(line);
  log_file_ << line << '\n';
  log_file_.flush();
}

// Callers hold mu_. With a response size of 64, a 30-byte packet joins an unread one of 20 bytes
// (50 fits) but not one of 40 (70 does not). The started flag describes only the front packet, so
// it forbids merging only when the last packet is also the front one.
void Device::Push(std::string packet) {
  // A device that merges responses puts one behind another that the host has not yet
  // begun to read into the same packet, as long as the two fit its response size.
  bool merge = mode_ == Mode::Fastboot && config_.merge_responses && !in_queue_.empty() &&
               !(in_queue_.size() == 1 && in_front_started_) &&
               in_queue_.back().size() + packet.size() <= config_.response_size;
  if (merge)
    in_queue_.back() += packet;
  else
    in_queue_.push_back(std::move(packet));
  changed_.notify_all();
}

// Clearing answer_pending_ also cancels a deferred flash answer, as its scheduled tasks check the
// flag. Callers notify changed_ afterwards, which releases a BulkOut waiting for that flash.
void Device::ForgetHabitState() {
  in_front_started_ = false;
  halted_in_ = halted_out_ = false;
  stall_at_byte_.reset();
  answer_pending_ = false;
}

// USB bulk packet sizes by libusb speed code: 1024 from SuperSpeed (4) up, 512 for high speed (3),
// 64 below.
size_t Device::PacketSize() const { return speed_ >= 4 ? 1024 : speed_ == 3 ? 512 : 64; }

// Taking the last packet may unplug the device on the spot, which clears the queue and instance_.
// Callers must not use a reference to the front packet after this.
void Device::PopInFront() {
  in_queue_.pop_front();
  in_front_started_ = false;
  if (in_queue_.empty() && leave_when_drained_) UnplugLocked(drained_return_);
}

void Device::Plug(const Return& where) {
  std::lock_guard lock(mu_);
  PlugLocked(where);
}

// Callers hold mu_. A device that is already present stays as it is, so a scheduled return that
// comes late does nothing. A new port, speed or mode is kept for later plugs as well.
void Device::PlugLocked(const Return& where) {
  if (instance_ != 0) return;
  if (where.port) port_ = *where.port;
  if (where.speed) speed_ = *where.speed;
  if (where.mode) mode_ = *where.mode;
  instance_ = bus_.NewInstance();
  address_ = bus_.NewAddress();
  // Each plug binds the kernel driver afresh as configured, even if a client had detached it
  // before the device left.
  kernel_bound_ = config_.kernel_driver;
  Log("@plug " + PortPathText(port_) + " speed " + std::to_string(speed_) + " " + ModeName(mode_));
  changed_.notify_all();
}

void Device::Unplug(const Return& back) {
  std::lock_guard lock(mu_);
  UnplugLocked(back);
}

// Callers hold mu_. Drops the claim, the unread answers and the protocol state, then wakes the
// waiting transfers, which find another instance_ and report that the device is gone.
void Device::UnplugLocked(const Return& back) {
  if (instance_ == 0) return;
  instance_ = 0;
  claimer_ = 0;
  in_queue_.clear();
  ForgetHabitState();
  leave_when_drained_ = false;
  leave_at_byte_.reset();
  fastboot_.NewConnection();
  adb_.NewConnection();
  Log("@unplug");
  changed_.notify_all();
  if (back.comes_back) {
    // The task keeps its own copy of back, since the argument may be a member such as
    // drained_return_ that changes before the delay is over.
    bus_.Schedule(std::chrono::milliseconds(back.delay_ms), [this, back] { Plug(back); });
  }
}

// Lets the host read the final answer before the device goes: PopInFront unplugs it with the last
// packet, or the timer does so after the grace period. With nothing queued it leaves at once.
void Device::LeaveWhenDrained(const Return& back) {
  if (in_queue_.empty()) {
    UnplugLocked(back);
    return;
  }
  leave_when_drained_ = true;
  drained_return_ = back;
  // If the device has left and come back within the grace period, its id differs and the old timer
  // must not pull it off the bus again.
  uint32_t current = instance_;
  bus_.Schedule(kDrainGrace, [this, current] {
    std::lock_guard lock(mu_);
    if (instance_ == current && leave_when_drained_) UnplugLocked(drained_return_);
  });
}

// Gives null while the device is unplugged; otherwise the descriptor data a client sees when it
// enumerates the bus.
nlohmann::json Device::Record() {
  std::lock_guard lock(mu_);
  if (instance_ == 0) return nullptr;
  bool fastboot = mode_ == Mode::Fastboot;
  int packet = static_cast<int>(PacketSize());
  // The port path 1-2-4 becomes bus 1 with ports 2 and 4, so port_ needs at least the bus number.
  // Class 255 and subclass 66 with protocol 3 or 1 are how hosts recognise fastboot and ADB. A
  // serial index of 0 means that there is no serial string.
  return {{"id", instance_.load()},
          {"name", config_.name},
          {"bus", port_[0]},
          {"ports", std::vector<int>(port_.begin() + 1, port_.end())},
          {"address", address_},
          {"speed", speed_},
          {"vendor_id", config_.vendor_id},
          {"product_id", fastboot ? config_.product_id : config_.adb_product_id},
          {"serial_index", config_.serial ? kSerialIndex : 0},
          {"interfaces",
           {{{"number", 0},
             {"class", 255},
             {"subclass", 66},
             {"protocol", fastboot ? 3 : 1},
             {"endpoints",
              {{{"address", kFastbootIn}, {"max_packet", packet}},
               {{"address", kFastbootOut}, {"max_packet", packet}}}}}}}};
}

// Unlike Record, this also answers for an unplugged device. Digests are made only on request,
// because whole partition files are read while mu_ is held and transfers must wait.
nlohmann::json Device::State(bool with_digests) {
  std::lock_guard lock(mu_);
  nlohmann::json partitions = nlohmann::json::object();
  for (const auto& [name, partition] : fastboot_.partitions()) {
    nlohmann::json entry = {{"size", partition->size()}, {"path", partition->path()}};
    if (with_digests) entry["sha256"] = Sha256OfFile(partition->path(), partition->size());
    partitions[name] = entry;
  }
  return {{"name", config_.name},
          {"present", instance_ != 0},
          {"port", PortPathText(port_)},
          {"speed", speed_},
          {"mode", ModeName(mode_)},
          {"claimed", claimer_ != 0},
          {"kernel_driver", kernel_bound_},
          {"bulk_in", {{"transfers", in_transfers_}, {"timeouts", in_timeouts_}, {"last_limit_ms", last_in_limit_ms_}}},
          {"vars", fastboot_.Variables()},
          {"partitions", partitions},
          {"log", log_}};
}

double Device::EnumerationDelay() {
  std::lock_guard lock(mu_);
  return instance_ != 0 ? config_.enumeration_delay_s : 0;
}

// Decides how a fault fires: at its time through the scheduler, at once, or later when
// FiringFaults matches a command. At run time, a pattern other than * or an nth other than 1
// counts as a trigger, so such a fault waits for its command.
void Device::AddFault(Fault fault, bool at_start) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!at_start) lock.lock();
  // These faults act on the data of a download. With the default pattern they would be used up by
  // the first command of any kind, so they are narrowed to downloads.
  if ((fault.type == "leave_during_download" || (fault.type == "stall" && fault.after_bytes)) && fault.pattern == "*")
    fault.pattern = "download:*";
  config_.faults.push_back(std::move(fault));
  const Fault& added = config_.faults.back();
  if (IsTimedType(added.type) && added.after_seconds) {
    // The task gets an index and not a pointer, since adding another fault may move the list in
    // memory. For the same reason faults are marked spent and stay in the list.
    ScheduleTimedFault(config_.faults.size() - 1, *added.after_seconds);
  } else if (IsTimedType(added.type) && !at_start && added.pattern == "*" && added.nth == 1) {
    // Injected at run time without a trigger: it happens now. A property is changed before
    // the request is answered, so that the client's next call sees it; a device leaves the
    // bus from the scheduler's thread, as a timed unplug does.
    if (added.type == "unplug" || added.type == "replug") {
      ScheduleTimedFault(config_.faults.size() - 1, 0);
    } else {
      // Marked before it is applied, or the next command would match its default pattern and fire
      // it a second time.
      config_.faults.back().spent = true;
      Log("@fault " + added.type);
      ApplyPropertyFault(added);
    }
  }
}

void Device::ScheduleTimedFault(size_t index, double delay_s) {
  auto delay = std::chrono::milliseconds(static_cast<int64_t>(delay_s * 1000));
  bus_.Schedule(delay, [this, index] {
    std::lock_guard lock(mu_);
    Fault& fault = config_.faults[index];
    if (fault.spent) return;
    fault.spent = true;
    Log("@fault " + fault.type);
    if (fault.type == "unplug" || fault.type == "replug") {
      // Works on a copy, so that a replug comes back even where its settings do not say so,
      // without changing the stored fault.
      Return back = fault.back;
      if (fault.type == "replug") back.comes_back = true;
      UnplugLocked(back);
    } else {
      ApplyPropertyFault(fault);
    }
  });
}

// The change is written to config_, so it outlasts an unplug. Without a value, enumeration takes 3
// seconds and the rate becomes unlimited.
void Device::ApplyPropertyFault(const Fault& fault) {
  if (fault.type == "serial_unreadable") config_.serial_readable = false;
  if (fault.type == "slow_enumeration") config_.enumeration_delay_s = fault.seconds.value_or(3);
  if (fault.type == "rate") config_.rate = fault.rate.value_or(0);
}

int Device::Open(uint32_t instance, bool as_windows) {
  std::lock_guard lock(mu_);
  // An unplugged device has instance_ 0, so a request for instance 0 would match it; the second
  // test refuses that. The other entry points repeat this check.
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  if (config_.open_denied) return kErrorAccess;
  if (as_windows) {
    if (config_.windows_driver == WindowsDriver::none) return kErrorNotSupported;
    if (config_.windows_driver == WindowsDriver::held) return kErrorAccess;
    // Bound to WinUSB, through which libusb claims it: no driver of the system's stands in
    // the way, whatever the Linux model says.
    kernel_bound_ = false;
  }
  return kSuccess;
}

// Claiming again on the same connection succeeds and logs nothing. Connection ids must not be 0,
// which stands for unclaimed.
int Device::Claim(uint32_t instance, uint64_t connection, int interface,
                  const std::function<bool(uint64_t)>& holder_alive) {
  std::lock_guard lock(mu_);
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  if (interface != 0) return kErrorNotFound;
  // The old client's ReleaseAll may not have run yet when a new client arrives. If connection 5
  // holds the claim but is dead, connection 7 takes it over instead of getting a busy error.
  if (claimer_ != 0 && claimer_ != connection && !holder_alive(claimer_)) {
    claimer_ = 0;
    Log("@release (client gone)");
  }
  if (claimer_ != 0 && claimer_ != connection) return kErrorBusy;
  // The client has to detach the kernel driver through KernelDriver before its claim can succeed.
  if (kernel_bound_) return kErrorBusy;
  if (claimer_ == 0) {
    claimer_ = connection;
    // A real device never learns of a host's claims: its protocol state stays as it was.
    Log("@claim");
  }
  return kSuccess;
}

int Device::Release(uint32_t instance, uint64_t connection, int interface) {
  std::lock_guard lock(mu_);
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  if (interface != 0 || claimer_ != connection) return kErrorNotFound;
  claimer_ = 0;
  Log("@release");
  return kSuccess;
}

// Takes no instance id, as the connection may outlive the plug. If the device has left, or someone
// else has claimed it since, the holder differs and nothing happens.
void Device::ReleaseAll(uint64_t connection) {
  std::lock_guard lock(mu_);
  if (claimer_ == connection) {
    claimer_ = 0;
    Log("@release (client gone)");
  }
}

// Action 0 asks for the state, 2 attaches and any other value detaches.
int Device::KernelDriver(uint32_t instance, int interface, int action) {
  std::lock_guard lock(mu_);
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  if (interface != 0) return kErrorNotFound;
  if (action == 0) return kernel_bound_ ? 1 : 0;
  bool attach = action == 2;
  // The driver is already in the wanted state: attaching again is busy, detaching again finds
  // nothing to detach.
  if (kernel_bound_ == attach) return attach ? kErrorBusy : kErrorNotFound;
  if (attach && claimer_ != 0) return kErrorBusy;
  kernel_bound_ = attach;
  Log(attach ? "@attach-kernel-driver" : "@detach-kernel-driver");
  return kSuccess;
}

int Device::ReadString(uint32_t instance, int index, std::string& text) {
  std::lock_guard lock(mu_);
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  if (index == 1)
    text = "vusb";
  else if (index == 2)
    text = mode_ == Mode::Fastboot ? "fastboot" : "adb";
  else if (index == kSerialIndex && config_.serial) {
    // Record still lists the index of the serial, so the client knows there is one and fails only
    // when it reads it.
    if (!config_.serial_readable) return kErrorAccess;
    text = *config_.serial;
  } else {
    return kErrorPipe;  // a device stalls a request for a string it does not have
  }
  return kSuccess;
}

// Callers hold mu_. A departed device is told apart from a lost or missing claim, which gives an
// I/O error.
int Device::CheckClaimed(uint32_t instance, uint64_t connection) const {
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  if (claimer_ != connection) return kErrorIo;
  return kSuccess;
}

bool Device::WaitUntil(Lock& lock, uint32_t instance, std::chrono::steady_clock::time_point deadline) {
  // Sleeps until the deadline unless the device leaves first. mu_ is free meanwhile, so other
  // calls go on; the result says whether the same plug is still there.
  changed_.wait_until(lock, deadline, [&] { return instance_ != instance; });
  return instance_ == instance;
}

// Lifts only the halt; answers already queued stay and can be read afterwards.
int Device::ClearHalt(uint32_t instance, int endpoint) {
  std::lock_guard lock(mu_);
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  if (endpoint != kFastbootIn && endpoint != kFastbootOut) return kErrorNotFound;
  (endpoint == kFastbootIn ? halted_in_ : halted_out_) = false;
  Log("@clear-halt " + std::to_string(endpoint));
  return kSuccess;
}

// Unlike an unplug, this keeps the instance id and the claim, so the client goes on with its open
// handle. A departure that waited for the queue to drain is still carried out by its grace timer.
int Device::Reset(uint32_t instance) {
  std::lock_guard lock(mu_);
  if (instance != instance_ || instance == 0) return kErrorNoDevice;
  fastboot_.NewConnection();
  adb_.NewConnection();
  in_queue_.clear();
  ForgetHabitState();  // a reset also clears halted endpoints and ends a flash being written
  Log("@reset");
  changed_.notify_all();
  return kSuccess;
}

// The pointers lead into config_.faults and hold only until a fault is added, so callers keep mu_
// while using them.
std::vector<Fault*> Device::FiringFaults(const std::string& command) {
  std::vector<Fault*> firing;
  double now = bus_.SecondsSinceStart();
  for (auto& fault : config_.faults) {
    // A timed fault with a time belongs to the scheduler. For the other types the time is only the
    // earliest moment, and matches before it are not counted.
    if (fault.spent || (IsTimedType(fault.type) && fault.after_seconds)) continue;
    if (fault.after_seconds && now < *fault.after_seconds) continue;
    if (fnmatch(fault.pattern.c_str(), command.c_str(), 0) != 0) continue;
    ++fault.seen;
    // With pattern flash:* and nth 2, the first flash raises seen to 1 and passes; the second
    // makes it 2, fires the fault and spends it. With nth 0 every match fires.
    if (fault.nth != 0 && fault.seen != fault.nth) continue;
    if (fault.nth != 0) fault.spent = true;
    firing.push_back(&fault);
  }
  return firing;
}

// Callers hold mu_. Returns Reboot whenever the device is to leave, be it for a command or a
// fault, with the way back stored in drained_return_; the caller carries out the departure.
FastbootModel::After Device::FastbootCommand(const std::string& command, const FastbootModel::Sink& to_host,
                                             bool over_usb) {
  // No response is longer than the device's response size.
  FastbootModel::Sink out = [this, &to_host](std::string packet) {
    if (packet.size() > config_.response_size) packet.resize(config_.response_size);
    to_host(std::move(packet));
  };
  // Several faults may fire on one command. The first that replaces the device's answer clears
  // this flag, so the faults send at most one final between them.
  bool answer = true;
  bool carry_out_silently = false;
  std::string note;
  std::optional<Return> leave;
  std::vector<Fault*> firing = FiringFaults(command);
  // Noise goes out first, ahead of whatever answer follows (the device's or a fault's).
  for (Fault* fault : firing) {
    for (auto& packet : NoisePackets(*fault)) out(std::move(packet));
  }
  for (Fault* fault : firing) {
    note += " [fault " + fault->type + "]";
    if (fault->type == "fail" || fault->type == "no_answer") {
      if (fault->type == "fail" && answer) out(FastbootModel::Packet("FAIL", fault->message));
      answer = false;
    } else if (fault->type == "wrong_final") {
      // A success final the host did not ask for: OKAY to a download, DATA to anything else.
      if (answer) {
        out(command.rfind("download:", 0) == 0 ? FastbootModel::Packet("OKAY", "")
                                               : FastbootModel::Packet("DATA", "00001000"));
      }
      answer = false;
    } else if (fault->type == "data_size") {
      // Set before the command runs below, since running it produces the DATA answer that this
      // size is meant for.
      fastboot_.OverrideNextDataSize(static_cast<uint64_t>(fault->size.value_or(0)));
    } else if (fault->type == "stall") {
      if (fault->after_bytes) {
        stall_at_byte_ = fault->after_bytes;  // the OUT endpoint halts in this download's data
      } else {
        (fault->in_endpoint ? halted_in_ : halted_out_) = true;
        carry_out_silently = carry_out_silently || fault->carry_out;
        answer = false;
      }
    } else if (fault->type == "drop") {
      carry_out_silently = carry_out_silently || fault->carry_out;
      answer = false;
      // The drop happens later, so the task checks that the device has not left and returned in
      // the meantime.
      uint32_t current = instance_;
      Return back = fault->back;
      bus_.Schedule(std::chrono::milliseconds(fault->after_ms), [this, current, back] {
        std::lock_guard lock(mu_);
        if (instance_ != current) return;
        Log("@fault drop");
        UnplugLocked(back);
      });
    } else if (fault->type == "leave_during_download") {
      // This only arms the departure; the command is still answered, and ReceiveData acts when the
      // download reaches that byte.
      leave_at_byte_ = fault->after_bytes;
      leave_return_ = fault->back;
    } else if (fault->type == "unplug" || fault->type == "replug") {
      leave = fault->back;
      if (fault->type == "replug") leave->comes_back = true;
    } else if (IsTimedType(fault->type)) {
      ApplyPropertyFault(*fault);
    }
  }
  FastbootModel::After after = FastbootModel::After::Nothing;
  if (answer) {
    // A device that takes its time to write a flash answers once it is written.
    bool slow = over_usb && config_.flash_rate > 0 && command.rfind("flash:", 0) == 0;
    // A download of 30,000,000 bytes at 10,000,000 bytes per second takes 3 seconds. The divisor 1
    // only avoids dividing by a zero rate. The time is not yet scaled; DeferAnswer does that.
    double seconds = static_cast<double>(fastboot_.DownloadSize()) / (slow ? config_.flash_rate : 1);
    std::vector<std::string> held;
    FastbootModel::Sink hold = [this, &held](std::string packet) {
      if (packet.size() > config_.response_size) packet.resize(config_.response_size);
      held.push_back(std::move(packet));
    };
    FastbootModel::Answer result = fastboot_.Command(command, slow ? hold : out);
    if (slow && result.summary.rfind("FAIL", 0) == 0) {
      slow = false;  // a refusal needs no writing: it is answered at once
      for (auto& packet : held) out(std::move(packet));
    }
    if (slow) {
      char took[48];
      std::snprintf(took, sizeof took, " [writing %.2f s]", seconds);
      note += took;
      // The partition name follows the six characters of "flash:", so flash:boot gives boot.
      DeferAnswer(std::move(held), seconds, command.substr(6));
    }
    Log(command + "\t" + result.summary + note);
    after = result.after;
  } else if (carry_out_silently) {
    // The command takes effect, but its packets are dropped because a stall or drop fault hides
    // the answer from the host.
    FastbootModel::Answer result = fastboot_.Command(command, [](std::string) {});
    Log(command + "\t" + result.summary + ", not answered" + note);
    after = result.after;
  } else {
    Log(command + "\t(no answer)" + note);
  }
  // A departure that the command itself causes replaces one set by an unplug or replug fault
  // above.
  if (after == FastbootModel::After::Reboot) leave = config_.after_reboot;
  if (after == FastbootModel::After::Continue) leave = config_.after_continue;
  if (after == FastbootModel::After::RebootBootloader) leave = config_.after_reboot_bootloader;
  if (leave) {
    drained_return_ = *leave;
    return FastbootModel::After::Reboot;
  }
  return FastbootModel::After::Nothing;
}

std::chrono::steady_clock::time_point Device::TransferDeadline(unsigned timeout_ms) const {
  // A timeout of 0 means no limit. Otherwise the host's time is scaled: 5000 ms at a time_scale of
  // 0.1 ends after 500 ms.
  if (timeout_ms == 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double, std::milli>(timeout_ms * config_.time_scale));
}

// Schedules the whole flash ahead. For 10 seconds at time_scale 0.1 the answer comes after 1000
// ms; a keep-alive interval of 3000 ms becomes 300 ms and gives INFO lines at 300, 600 and 900 ms,
// reading 30, 60 and 90%.
void Device::DeferAnswer(std::vector<std::string> packets, double seconds, const std::string& partition) {
  answer_pending_ = true;
  uint32_t current = instance_;
  // A flash ended by a reset never answers, even once a later flash is being written.
  const uint64_t flash = ++deferred_flashes_;
  auto total = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 * config_.time_scale));
  if (config_.keep_alive_ms > 0) {
    auto every = std::chrono::milliseconds(
        std::max<int64_t>(1, static_cast<int64_t>(config_.keep_alive_ms * config_.time_scale)));
    // Stopping short of the total keeps INFO lines ahead of the final answer, and the percentage
    // above never divides by zero, as the loop does not run for a total of 0.
    for (auto at = every; at < total; at += every) {
      std::string info = FastbootModel::Packet(
          "INFO", "writing " + partition + " " + std::to_string(at.count() * 100 / total.count()) + "%");
      bus_.Schedule(at, [this, current, flash, info] {
        std::lock_guard lock(mu_);
        if (instance_ == current && answer_pending_ && deferred_flashes_ == flash) Push(info);
      });
    }
  }
  bus_.Schedule(total, [this, current, flash, packets = std::move(packets)] {
    std::lock_guard lock(mu_);
    if (instance_ != current || !answer_pending_ || deferred_flashes_ != flash) return;
    answer_pending_ = false;
    for (const auto& packet : packets) Push(packet);
    // Wakes a BulkOut that waits to send the next command, even if there was no packet to push.
    changed_.notify_all();
  });
}

// Callers hold mu_. Reads from the client straight into the download's buffer until the budget is
// used or the download is complete; the caller discards what is left of the transfer.
TransferResult Device::ReceiveData(uint64_t budget, const PayloadSource& payload, const FastbootModel::Sink& out) {
  uint64_t taken = 0;
  while (taken < budget && fastboot_.InDataPhase()) {
    size_t size = static_cast<size_t>(std::min<uint64_t>(budget - taken, SIZE_MAX));
    uint8_t* window = fastboot_.DataWindow(size);
    uint64_t before = fastboot_.DataReceived();
    bool leaving = false, stalling = false;
    // With a stall at byte 1000 and 900 received, a 512-byte piece is cut to 100 bytes and then
    // the endpoint halts. If the point is already reached, nothing more is read.
    if (stall_at_byte_) {
      uint64_t room = *stall_at_byte_ > before ? *stall_at_byte_ - before : 0;
      if (size >= room) {
        size = static_cast<size_t>(room);
        stalling = true;
      }
    }
    // This sees the size already cut by the stall, so the earlier of the two points takes effect;
    // if they are equal, the device leaves.
    if (leave_at_byte_) {
      uint64_t room = *leave_at_byte_ > before ? *leave_at_byte_ - before : 0;
      if (size >= room) {
        size = static_cast<size_t>(room);
        leaving = true;
      }
    }
    if (size > 0 && !payload.read(window, size)) return {kErrorIo, taken};
    taken += size;
    if (stalling && !leaving) {
      // The OUT endpoint halts; the device gives the download up and waits for a command.
      Log("data\tstalled after " + std::to_string(before + size) + " bytes [fault stall]");
      halted_out_ = true;
      stall_at_byte_.reset();
      fastboot_.AbortDownload();
      return {kErrorPipe, taken};
    }
    if (leaving) {
      Log("data\tleft the bus after " + std::to_string(before + size) + " bytes [fault leave_during_download]");
      UnplugLocked(leave_return_);
      return {kErrorNoDevice, taken};
    }
    if (fastboot_.DataCommitted(size, out)) {
      Log("data\tOKAY " + std::to_string(before + size) + " bytes");
      leave_at_byte_.reset();  // armed for one download only
      stall_at_byte_.reset();
    }
  }
  return {kSuccess, taken};
}

TransferResult Device::ReceiveCommand(uint64_t budget, const PayloadSource& payload, const FastbootModel::Sink& out) {
  // An ADB transfer may carry a long payload, so the limit applies to fastboot alone. The bytes
  // are still consumed, or the client's next request would be read from the middle of them.
  if (budget > kMaxCommand && mode_ == Mode::Fastboot) {
    if (!payload.discard(budget)) return {kErrorIo, 0};
    out(FastbootModel::Packet("FAIL", "command too long"));
    Log("(" + std::to_string(budget) + "-byte command)\tFAIL command too long");
    return {kSuccess, budget};
  }
  std::string bytes(budget, '\0');
  if (budget > 0 && !payload.read(bytes.data(), budget)) return {kErrorIo, 0};
  if (mode_ == Mode::Adb) {
    std::vector<std::string> lines;
    auto event = adb_.Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, lines);
    for (const auto& line : lines) Log(line);
    // Called after the answers are queued, so the host can still read them before the device goes.
    if (event == AdbModel::Event::RebootBootloader) LeaveWhenDrained(config_.after_adb_reboot);
  } else if (FastbootCommand(bytes, out, true) == FastbootModel::After::Reboot) {
    LeaveWhenDrained(drained_return_);
  }
  return {kSuccess, budget};
}

// Except when the client is gone, the whole payload is consumed whatever the outcome, since the
// next request follows it on the same stream.
TransferResult Device::BulkOut(uint32_t instance, uint64_t connection, int endpoint, uint64_t length,
                               unsigned timeout_ms, const PayloadSource& payload) {
  Lock lock(mu_);
  int status = CheckClaimed(instance, connection);
  if (status == kSuccess && endpoint != kFastbootOut) status = kErrorNotFound;
  if (status == kSuccess && mode_ == Mode::Fastboot && halted_out_) status = kErrorPipe;
  auto start = std::chrono::steady_clock::now();
  if (status == kSuccess && mode_ == Mode::Fastboot && answer_pending_) {
    // Still writing a flash: the device takes no command before it has answered.
    auto ready = [&] { return !answer_pending_ || instance_ != instance; };
    if (timeout_ms > 0)
      changed_.wait_until(lock, TransferDeadline(timeout_ms), ready);
    else
      changed_.wait(lock, ready);
    // The departure is tested first because an unplug also clears answer_pending_ and would
    // otherwise look like a finished flash.
    status = instance_ != instance ? kErrorNoDevice : answer_pending_ ? kErrorTimeout : kSuccess;
  }
  if (status != kSuccess) {
    payload.discard(length);
    return {status, 0};
  }
  double rate = config_.rate;
  uint64_t budget = length;
  bool timed_out = false;
  const double limit_ms = timeout_ms * config_.time_scale;
  // 3,000,000 bytes at 1,000,000 per second need 3000 ms; with a limit of 1000 ms the device takes
  // 1,000,000 bytes and the transfer times out.
  if (rate > 0 && timeout_ms > 0 && static_cast<double>(length) / rate * 1000 > limit_ms) {
    budget = static_cast<uint64_t>(rate * limit_ms / 1000);
    timed_out = true;
  }
  auto sink = [this](std::string packet) { Push(std::move(packet)); };
  // Noted before receiving, because the last bytes of a download end the data phase and a download
  // command starts one.
  bool data = mode_ == Mode::Fastboot && fastboot_.InDataPhase();
  TransferResult result = data ? ReceiveData(budget, payload, sink) : ReceiveCommand(budget, payload, sink);
  if (result.status == kErrorIo) return result;  // the client went away mid-transfer
  if (length > result.transferred && !payload.discard(length - result.transferred)) return {kErrorIo, 0};
  if (result.status != kSuccess) return result;
  if (!data && halted_out_) return {kErrorPipe, 0};     // the command stalled its endpoint
  if (data && !timed_out) result.transferred = length;  // bytes past the download are taken and dropped
  if (rate > 0) {
    // The bytes were taken at once, so the call is held until the emulated rate would have carried
    // them: 500,000 bytes at 1,000,000 per second end half a second after the start.
    auto due =
        start + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(result.transferred) / rate * 1e6));
    if (!WaitUntil(lock, instance, due)) return {kErrorNoDevice, result.transferred};
  }
  if (timed_out) result.status = kErrorTimeout;
  return result;
}

int Device::BulkIn(uint32_t instance, uint64_t connection, int endpoint, uint64_t length, unsigned timeout_ms,
                   std::string& data, const std::function<bool()>& alive) {
  Lock lock(mu_);
  int status = CheckClaimed(instance, connection);
  if (status != kSuccess) return status;
  if (endpoint != kFastbootIn) return kErrorNotFound;
  ++in_transfers_;
  last_in_limit_ms_ = timeout_ms;
  bool fastboot = mode_ == Mode::Fastboot;
  if (fastboot && halted_in_) return kErrorPipe;
  const auto deadline = TransferDeadline(timeout_ms);
  std::string received;
  for (;;) {
    while (in_queue_.empty()) {
      changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kAlivePoll));
      // The wait gives up mu_, so the device may have left or the claim may have been lost; both
      // are checked before the queue is looked at.
      if ((status = CheckClaimed(instance, connection)) != kSuccess) return status;
      if (fastboot && halted_in_) return kErrorPipe;
      // Tested before the deadline, so that a packet arriving at the last moment is delivered and
      // not reported as a timeout.
      if (!in_queue_.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ++in_timeouts_;
        return kErrorTimeout;
      }
      if (!alive()) return kErrorIo;
    }
    if (!fastboot) {
      // ADB: each message part the device wrote is one transfer.
      std::string packet = std::move(in_queue_.front());
      // The packet is moved out first, as this removes it from the queue. One too long for the
      // buffer is therefore lost.
      PopInFront();
      if (packet.size() > length) return kErrorOverflow;
      data = std::move(packet);
      return kSuccess;
    }
    // Fastboot: a response goes out as packets of the endpoint's size, the last one short (a
    // zero-length one after a response of whole packets). The transfer takes packets until a
    // short one or until its buffer is full; a packet that does not fit overflows it, and
    // the rest of that response is lost.
    // What the front response still has to carry stays in the queue: the packets already
    // taken are cut off it, and a response of whole packets that was taken to its end leaves
    // an empty one there, its zero-length packet.
    std::string& front = in_queue_.front();
    // At high speed, a 600-byte response goes out as 512 and 88 bytes, and the short piece ends
    // the transfer. One of exactly 512 leaves an empty string, taken next as a piece of 0 bytes.
    size_t piece = std::min(PacketSize(), front.size());
    if (piece > length - received.size()) {
      PopInFront();
      return kErrorOverflow;
    }
    received.append(front, 0, piece);
    front.erase(0, piece);
    // Keeps Push from merging a new response into one the host has already begun to read.
    in_front_started_ = true;
    if (piece < PacketSize()) {
      PopInFront();
      break;
    }
    // The buffer is full without a short packet, so the rest of the response, or its zero-length
    // packet, stays queued for the next transfer.
    if (received.size() == length) break;
  }
  data = std::move(received);
  return kSuccess;
}

// Starts a fresh fastboot session only; the USB side, with its claim and queued packets, is
// untouched.
void Device::TcpConnected() {
  std::lock_guard lock(mu_);
  fastboot_.NewConnection();
  Log("@tcp-connect");
}

// False tells the caller to end the connection: the client is gone, a fault cut the download
// short, the command is too long, or the device is to leave.
bool Device::TcpMessage(const PayloadSource& payload, uint64_t length, const FastbootModel::Sink& out) {
  Lock lock(mu_);
  if (fastboot_.InDataPhase()) {
    TransferResult result = ReceiveData(length, payload, out);
    if (result.status != kSuccess) return false;
    // Bytes past the end of the download are dropped, so that the next message is read from its
    // own start.
    return length == result.transferred || payload.discard(length - result.transferred);
  }
  if (length > kMaxCommand) return false;
  std::string command(length, '\0');
  if (length > 0 && !payload.read(command.data(), length)) return false;
  return FastbootCommand(command, out) != FastbootModel::After::Reboot;
}

}  // namespace vusb
