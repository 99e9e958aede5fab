// vusbd: the virtual USB bus daemon.
//   vusbd --socket PATH --scenario FILE [--state DIR] [--tcp-port-file FILE]
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "daemon/bus.h"
#include "daemon/scenario.h"
#include "daemon/server.h"

namespace {

volatile bool g_stop = false;

// The handler only sets a flag; the accept loop in ServeBus tests it on each round, so shutdown
// happens on the main thread.
void OnSignal(int) { g_stop = true; }

int Usage() {
  std::cerr << "usage: vusbd --socket PATH --scenario FILE [--state DIR] [--tcp-port-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, scenario_path, state_dir, tcp_port_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so a last argument with nothing after it is refused whatever its
    // name is.
    if (i + 1 >= argc) return Usage();
    if (arg == "--socket")
      socket_path = argv[++i];
    else if (arg == "--scenario")
      scenario_path = argv[++i];
    else if (arg == "--state")
      state_dir = argv[++i];
    else if (arg == "--tcp-port-file")
      tcp_port_file = argv[++i];
    else
      return Usage();
  }
  if (socket_path.empty() || scenario_path.empty()) return Usage();
  if (state_dir.empty()) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array; afterwards
    // it holds the path of the new directory.
    char pattern[] = "/tmp/vusb-state-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    state_dir = pattern;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // With SIGPIPE ignored, a write to a client that has hung up fails with an error instead of
  // killing the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    vusb::Bus bus(vusb::LoadScenario(scenario_path), state_dir);
    bus.Start();
    std::cerr << "vusbd: bus on " << socket_path << ", device state in " << state_dir << std::endl;
    vusb::ServeBus(bus, socket_path, g_stop, tcp_port_file);
    // Client threads may still wait on devices: leave without tearing the bus down under them.
    std::fflush(nullptr);
    // _exit runs no destructors, neither for bus nor for globals that client threads still use,
    // and flushes no stdio, hence the fflush before it.
    _exit(0);
  } catch (const std::exception& error) {
    std::cerr << "vusbd: " << error.what() << std::endl;
    return 1;
  }
}
