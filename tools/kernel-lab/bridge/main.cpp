// usbredir-bridge: serves the devices of the lab's bus daemon to a virtual machine's USB
// ports. Each plugged device is carried over the usbredir connection of the guest port
// its port path names; when it leaves the bus the connection closes (the guest sees an
// unplug) and when it comes back, at the same or another port, a new one opens.
//
//   usbredir-bridge --socket BUS_SOCKET --ports DIR [--port-count N] [--verbose]
//
// DIR/portN.sock is the usbredir socket of the guest's root port N (1 to N). A device
// at "1-N" (up to high speed) or "2-N" (SuperSpeed) goes to port N; the guest's host
// controller shows it as bus 1 or 2, port N, as a real one would.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/descriptors.h"
#include "bridge/redirsession.h"
#include "bridge/vusbchannel.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  std::string socket;
  std::string ports;
  int port_count = 4;
  bool verbose = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--socket" && has_value)
      options.socket = argv[++i];
    else if (arg == "--ports" && has_value)
      options.ports = argv[++i];
    else if (arg == "--port-count" && has_value)
      options.port_count = std::atoi(argv[++i]);
    else if (arg == "--verbose")
      options.verbose = true;
    else
      return false;
  }
  return !options.socket.empty() && !options.ports.empty() && options.port_count > 0;
}

class Bridge {
 public:
  explicit Bridge(Options options) : options_(std::move(options)), bus_(options_.socket) {}

  // Follows the bus until it stops or a signal comes. Returns the exit status.
  int Run() {
    if (!bus_.ok()) {
      std::fprintf(stderr, "usbredir-bridge: cannot reach the bus at %s\n", options_.socket.c_str());
      return 1;
    }
    while (!g_stop) {
      std::string listing;
      if (bus_.Call(vusb::wire::Op::List, 0, 0, 0, nullptr, 0, &listing) != 0) break;
      Follow(nlohmann::json::parse(listing));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sessions_.clear();
    return 0;
  }

 private:
  // The guest port for a device, or 0 when it has none there.
  int GuestPort(const klab::DeviceInfo& device) {
    int expected_bus = device.speed >= 4 ? 2 : 1;
    bool fits = device.ports.size() == 1 && device.ports[0] >= 1 && device.ports[0] <= options_.port_count;
    if (!fits || device.bus != expected_bus) {
      if (warned_.insert(device.instance).second) {
        std::fprintf(stderr,
                     "usbredir-bridge: %s: port %d-%s at speed %d has no place on the guest's bus "
                     "(bus 1 up to high speed, bus 2 SuperSpeed, one port 1-%d)\n",
                     device.name.c_str(), device.bus,
                     device.ports.empty() ? "?" : std::to_string(device.ports[0]).c_str(), device.speed,
                     options_.port_count);
      }
      if (!fits) return 0;
    }
    return device.ports[0];
  }

  void Follow(const nlohmann::json& listing) {
    std::map<uint32_t, klab::DeviceInfo> present;
    for (const auto& entry : listing) {
      klab::DeviceInfo device = klab::ParseListing(entry);
      present.emplace(device.instance, std::move(device));
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& session = it->second;
      if (session->finished() || !present.count(session->device().instance))
        it = sessions_.erase(it);
      else
        ++it;
    }
    for (auto& [instance, device] : present) {
      int port = GuestPort(device);
      if (port == 0 || sessions_.count(port) || failed_.count(instance)) continue;
      bool busy = false;
      for (const auto& [used, session] : sessions_) busy |= session->device().instance == instance;
      if (busy) continue;
      Attach(port, device);
    }
  }

  void Attach(int port, const klab::DeviceInfo& device) {
    std::string path = options_.ports + "/port" + std::to_string(port) + ".sock";
    try {
      sessions_[port] = std::make_unique<klab::RedirSession>(device, options_.socket, path, options_.verbose);
      if (options_.verbose) std::fprintf(stderr, "usbredir-bridge: %s on guest port %d\n", device.name.c_str(), port);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "usbredir-bridge: %s\n", error.what());
      failed_.insert(device.instance);
    }
  }

  Options options_;
  klab::VusbChannel bus_;
  std::map<int, std::unique_ptr<klab::RedirSession>> sessions_;  // by guest port
  std::set<uint32_t> warned_;
  std::set<uint32_t> failed_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: usbredir-bridge --socket BUS_SOCKET --ports DIR [--port-count N] [--verbose]\n");
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  return Bridge(std::move(options)).Run();
}
