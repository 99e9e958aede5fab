/*
 * Owns the devices and turns client requests into actions on them. mu_ guards the device and port
 * lists; Plug, Unplug and the enumeration wait run after it is released, on plain pointers. Those
 * pointers stay valid because devices are held by unique_ptr and are not removed from the list
 * while the bus lives. The constructor only creates devices: Start puts the first ones on the bus,
 * and "add" plugs later ones itself.
 */
#include "daemon/bus.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "daemon/scenario.h"
#include "daemon/tcpfastboot.h"

namespace vusb {

using nlohmann::json;

Bus::Bus(std::vector<DeviceConfig> devices, std::string state_dir)
    : state_dir_(std::move(state_dir)), scheduler_(std::make_unique<Scheduler>()) {
  std::filesystem::create_directories(state_dir_);
  for (auto& config : devices) AddDevice(std::move(config));
}

Bus::~Bus() { scheduler_.reset(); }

Device& Bus::AddDevice(DeviceConfig config) {
  // Copied out first, because config is moved into the device below.
  std::optional<int> tcp_port = config.tcp_port;
  // Held over both the name check and the insertion, so two "add" requests can't both bring in the
  // same name. FindName and the state directories rely on names being unique.
  std::lock_guard lock(mu_);
  for (const auto& device : devices_) {
    if (device->name() == config.name) throw std::runtime_error("a device named " + config.name + " exists");
  }
  // The constructor runs with mu_ held and must not call back into a Bus method that locks it,
  // such as FindName: the mutex is not recursive.
  devices_.push_back(std::make_unique<Device>(std::move(config), state_dir_, *this));
  Device& device = *devices_.back();
  if (tcp_port) {
    int port = StartTcpFastboot(device, *tcp_port);
    // Records the port that was returned and not the one configured, which may be 0 for any free
    // port.
    tcp_ports_.emplace_back(device.name(), port);
    std::ofstream(state_dir_ + "/" + device.name() + "/tcp_port") << port << '\n';
  }
  return device;
}

void Bus::Start() {
  std::vector<Device*> devices;
  {
    std::lock_guard lock(mu_);
    for (const auto& device : devices_) devices.push_back(device.get());
  }
  for (Device* device : devices) device->Plug({});
}

Device* Bus::FindInstance(uint32_t instance) {
  // NewInstance counts from 1, so 0 stands for no plugged device.
  if (instance == 0) return nullptr;
  std::lock_guard lock(mu_);
  for (const auto& device : devices_) {
    if (device->instance() == instance) return device.get();
  }
  return nullptr;
}

Device* Bus::FindName(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& device : devices_) {
    if (device->name() == name) return device.get();
  }
  return nullptr;
}

json Bus::List() {
  std::vector<Device*> devices;
  {
    std::lock_guard lock(mu_);
    for (const auto& device : devices_) devices.push_back(device.get());
  }
  double delay = 0;
  // Devices enumerate side by side: delays of 0.5 and 2 seconds cost one sleep of 2000 ms, not
  // 2500. The lock is free meanwhile, so other requests go on.
  for (Device* device : devices) delay = std::max(delay, device->EnumerationDelay());
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(delay * 1000)));
  json list = json::array();
  for (Device* device : devices) {
    // Taken after the sleep, so the listing shows the bus as it is then. A null record leaves the
    // device out.
    json record = device->Record();
    if (!record.is_null()) list.push_back(std::move(record));
  }
  return list;
}

void Bus::Schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  scheduler_->After(delay, std::move(task));
}

double Bus::SecondsSinceStart() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

json Bus::Replug(Device& device, const json& request) {
  // Parsed before the device is touched: a bad "where" throws while the device is still in place.
  Return back = ParseReturn(request.value("where", json::object()));
  device.Unplug(back);
  return {{"ok", true}};
}

json Bus::Control(const json& request) {
  std::string verb = request.at("verb").get<std::string>();
  if (verb == "list") {
    json names = json::array();
    std::lock_guard lock(mu_);
    for (const auto& device : devices_) names.push_back(device->name());
    json ports = json::object();
    for (const auto& [name, port] : tcp_ports_) ports[name] = port;
    return {{"devices", names}, {"tcp_ports", ports}, {"state_dir", state_dir_}};
  }
  if (verb == "stop") {
    // Only raises the flag, so this request still gets its answer; stopping is up to whoever polls
    // StopRequested.
    stop_requested_ = true;
    return {{"ok", true}};
  }
  if (verb == "add") {
    Device& device = AddDevice(ParseDevice(request.at("device")));
    device.Plug({});
    return {{"ok", true}};
  }
  // Every verb from here on needs a device, so a missing or unknown name is reported before an
  // unknown verb.
  Device* device = FindName(request.at("device").get<std::string>());
  if (!device) throw std::runtime_error("no device named " + request.at("device").get<std::string>());
  if (verb == "state") return device->State(request.value("digests", false));
  if (verb == "plug") {
    Return where = ParseReturn(request.value("where", json::object()));
    device->Plug(where);
    return {{"ok", true}};
  }
  if (verb == "unplug") {
    // An empty Return has comes_back false, so the device stays away until it is plugged again.
    device->Unplug({});
    return {{"ok", true}};
  }
  if (verb == "replug") return Replug(*device, request);
  if (verb == "fault") {
    device->AddFault(ParseFault(request.at("fault")), false);
    return {{"ok", true}};
  }
  throw std::runtime_error("unknown verb " + verb);
}

}  // namespace vusb
