// The emulated bus: the devices of a scenario, plugged and unplugged over time, the
// listing that clients enumerate, and the control requests of vusbctl.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/config.h"
#include "daemon/device.h"
#include "daemon/scheduler.h"

namespace vusb {

class Bus {
 public:
  // Makes every device (and its state directory under `state_dir`). Throws std::runtime_error.
  Bus(std::vector<DeviceConfig> devices, std::string state_dir);
  ~Bus();

  // Plugs the devices of the scenario and opens their TCP ports.
  void Start();

  // The device currently plugged under `instance`, or null.
  Device* FindInstance(uint32_t instance);
  Device* FindName(const std::string& name);
  // The listing of the plugged devices; takes as long as the slowest enumeration.
  nlohmann::json List();
  // Answers one vusbctl request; throws std::runtime_error for a bad one.
  nlohmann::json Control(const nlohmann::json& request);
  bool StopRequested() const { return stop_requested_; }

  uint32_t NewInstance() { return ++last_instance_; }
  int NewAddress() { return static_cast<int>(++last_address_ % 127) + 1; }
  void Schedule(std::chrono::milliseconds delay, std::function<void()> task);
  double SecondsSinceStart() const;
  const std::string& state_dir() const { return state_dir_; }

 private:
  Device& AddDevice(DeviceConfig config);
  nlohmann::json Replug(Device& device, const nlohmann::json& request);

  std::string state_dir_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::pair<std::string, int>> tcp_ports_;
  std::vector<int> tcp_listeners_;
  std::atomic<uint32_t> last_instance_{0};
  std::atomic<uint32_t> last_address_{0};
  std::atomic<bool> stop_requested_{false};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<Scheduler> scheduler_;  // destroyed first: its tasks refer to devices
};

}  // namespace vusb
