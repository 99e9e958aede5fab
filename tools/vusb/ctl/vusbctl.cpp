// vusbctl: drives a running virtual bus.
//   vusbctl --socket PATH <verb> [arguments]   (see Usage below)
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/wire.h"

namespace {

using nlohmann::json;

const char kUsage[] =
    "usage: vusbctl --socket PATH VERB [ARGS]\n"
    "  list                                   devices, TCP ports and the state directory\n"
    "  state DEVICE [--digests]               presence, port, speed, vars, partitions, command log\n"
    "  log DEVICE                             the device's command log, one entry per line\n"
    "  digest DEVICE PARTITION                SHA-256 of the partition file\n"
    "  plug DEVICE [--port P] [--speed S] [--mode fastboot|adb]\n"
    "  unplug DEVICE\n"
    "  replug DEVICE [--port P] [--speed S] [--mode M] [--delay-ms N]\n"
    "  fault DEVICE JSON                      inject a fault (same form as in a scenario)\n"
    "  add JSON                               plug a new device (same form as in a scenario)\n"
    "  wait DEVICE present|absent [--timeout SECONDS]\n"
    "  stop                                   stop the daemon\n";

// Sends one request over a connection of its own and returns the parsed answer. Every failure,
// from connecting to a refusal by the daemon, comes out as an exception, which main prints.
json Call(const std::string& socket_path, const json& request) {
  int fd = vusb::wire::ConnectUnix(socket_path);
  if (fd < 0) throw std::runtime_error("cannot reach the bus at " + socket_path);
  std::string body = request.dump();
  // A Control request uses only the operation and the length of the JSON text that follows; device
  // and arguments stay 0.
  vusb::wire::Request head{static_cast<uint32_t>(vusb::wire::Op::Control), 0, 0, 0, body.size()};
  vusb::wire::Response response{};
  std::string answer;
  bool ok = vusb::wire::SendPair(fd, &head, sizeof head, body.data(), body.size()) &&
            vusb::wire::RecvAll(fd, &response, sizeof response);
  if (ok) {
    // The header's length sizes the buffer. With length 0 nothing is read, and json::parse below
    // throws on the empty text.
    answer.resize(response.length);
    ok = vusb::wire::RecvAll(fd, answer.data(), answer.size());
  }
  // Closed ahead of the checks below, which may throw.
  close(fd);
  if (!ok) throw std::runtime_error("the bus hung up");
  // Parsed before the status is looked at, because a refusal carries its reason in the "error"
  // member of the same JSON.
  json result = json::parse(answer);
  if (response.status != 0) throw std::runtime_error(result.value("error", "request refused"));
  return result;
}

// Reads "--name value" options after the positional arguments into a "where" object.
json WhereOptions(const std::vector<std::string>& args, size_t from) {
  // Port, speed and mode stay text for the daemon to parse; only the delay becomes a number here.
  // Callers make sure that args holds at least `from` entries, otherwise the subtraction below
  // would wrap around.
  json where = json::object();
  // Stops before a last name that has no value. For "replug phone --port 1-2 --speed" and from =
  // 2, the port pair is taken and --speed is left over; (5 - 2) % 2 = 1 then raises the error
  // after the loop.
  for (size_t i = from; i + 1 < args.size(); i += 2) {
    if (args[i] == "--port")
      where["port"] = args[i + 1];
    else if (args[i] == "--speed")
      where["speed"] = args[i + 1];
    else if (args[i] == "--mode")
      where["mode"] = args[i + 1];
    else if (args[i] == "--delay-ms")
      where["delay_ms"] = std::stoi(args[i + 1]);
    else
      throw std::runtime_error("unknown option " + args[i]);
  }
  if ((args.size() - from) % 2 != 0) throw std::runtime_error("option without a value");
  return where;
}

// Asks for the device's state every 20 ms until its presence is as wanted. Returns 0 then, or 1
// once the deadline has passed.
int Wait(const std::string& socket_path, const std::vector<std::string>& args) {
  bool want = args.at(2) == "present";
  // Ten seconds unless given. Fractions count, so 0.5 becomes 500 ms below.
  double timeout = args.size() > 4 && args[3] == "--timeout" ? std::stod(args[4]) : 10;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  // The state is asked for before the clock is looked at, so even a timeout of 0 gets one real
  // check. An error from Call ends the wait at once.
  while (Call(socket_path, {{"verb", "state"}, {"device", args[1]}})["present"].get<bool>() != want) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "vusbctl: " << args[1] << " is still " << (want ? "absent" : "present") << '\n';
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Maps a verb to a request and prints what comes back. Returns the exit code: 0 for success, 2 for
// an unknown verb, and Wait's own result for "wait". A missing argument makes at() throw, which
// main turns into exit code 1.
int Run(const std::string& socket_path, const std::vector<std::string>& args) {
  const std::string& verb = args.at(0);
  if (verb == "list" || verb == "stop") {
    std::cout << Call(socket_path, {{"verb", verb}}).dump(2) << '\n';
    return 0;
  }
  // Handled before the device name is read, because the argument of "add" is JSON and not a name.
  if (verb == "add") {
    Call(socket_path, {{"verb", "add"}, {"device", json::parse(args.at(1))}});
    return 0;
  }
  const std::string& device = args.at(1);
  if (verb == "state") {
    bool digests = args.size() > 2 && args[2] == "--digests";
    std::cout << Call(socket_path, {{"verb", "state"}, {"device", device}, {"digests", digests}}).dump(2) << '\n';
  } else if (verb == "log") {
    json state = Call(socket_path, {{"verb", "state"}, {"device", device}});
    for (const auto& line : state["log"]) {
      std::cout << line.get<std::string>() << '\n';
    }
  } else if (verb == "digest") {
    // Digests have to be requested explicitly. An unknown partition makes at() throw instead of
    // printing an empty line.
    json state = Call(socket_path, {{"verb", "state"}, {"device", device}, {"digests", true}});
    std::cout << state.at("partitions").at(args.at(2)).at("sha256").get<std::string>() << '\n';
  } else if (verb == "plug" || verb == "replug") {
    // Both verbs take the same options, so the verb is passed on unchanged and the daemon tells
    // them apart.
    Call(socket_path, {{"verb", verb}, {"device", device}, {"where", WhereOptions(args, 2)}});
  } else if (verb == "unplug") {
    Call(socket_path, {{"verb", "unplug"}, {"device", device}});
  } else if (verb == "fault") {
    Call(socket_path, {{"verb", "fault"}, {"device", device}, {"fault", json::parse(args.at(2))}});
  } else if (verb == "wait") {
    return Wait(socket_path, args);
  } else {
    std::cerr << kUsage;
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Three is the least that makes sense: the option, its path and a verb. Run can therefore rely
  // on args[0].
  if (args.size() < 3 || args[0] != "--socket") {
    std::cerr << kUsage;
    return 2;
  }
  std::string socket_path = args[1];
  // Leaves the verb at index 0 and its first argument at index 1, the positions Run and Wait count
  // from.
  args.erase(args.begin(), args.begin() + 2);
  try {
    return Run(socket_path, args);
  } catch (const std::exception& error) {
    std::cerr << "vusbctl: " << error.what() << '\n';
    return 1;
  }
}
