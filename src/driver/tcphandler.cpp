/*
 * Turns each report into a tagged event and passes it to a Socket.IO client, which is held from a
 * successful connection attempt until close. Closing takes back the events the server was never
 * seen to receive and prints them as console lines, using a table that pairs event names with
 * console keys. Connecting again closes the previous client first, so its leftovers are printed
 * before the new attempt starts.
 */
#include "driver/tcphandler.h"

#include <iostream>
#include <thread>
#include <vector>

#include "base/consoletext.h"
#include "base/exceptions.h"
#include "driver/console.h"
#include "driver/socketio_client.h"

namespace orvek::driver {
namespace {

constexpr const char* EVENT_PROGRESS = "feedback_progress";
constexpr const char* EVENT_LOG = "feedback_log";
constexpr const char* EVENT_ERROR_LOG = "feedback_error_log";
constexpr const char* EVENT_RESULT = "feedback_result";
constexpr const char* CONNECTION_ERROR_PREFIX = "Connection error ";

// Each event and the console line that carries the same report.
struct EventLine {
  const char* event;
  const char* key;
};
// An undelivered event whose name has no row here is skipped without a line, so a new event
// constant needs its own row.
constexpr EventLine EVENT_LINES[] = {
    {EVENT_PROGRESS, "progress"},
    {EVENT_LOG, "info"},
    {EVENT_ERROR_LOG, "error"},
    {EVENT_RESULT, "result"},
};

// The console line of an event that never reached the server: its first member's value
// (a text, or the whole number of a progress) under the event's key.
void print_as_console_line(const UndeliveredEvent& undelivered) {
  for (const auto& line : EVENT_LINES) {
    if (undelivered.event != line.event) continue;
    // Relies on tagged() inserting the reported value before the identifiers and on ordered_json
    // keeping that order. A progress of 42 is no string, so dump() gives the text 42.
    const auto& value = undelivered.argument.begin().value();
    format_show(std::cout, line.key, value.is_string() ? value.get<std::string>() : value.dump());
    return;
  }
}

std::vector<std::string> split_at_colons(const std::string& address) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = address.find(':', start);
    // "host:80:x" gives three pieces, and text without a colon gives one, which connect_once()
    // then rejects as lacking a port.
    pieces.push_back(address.substr(start, colon - start));
    if (colon == std::string::npos) return pieces;
    start = colon + 1;
  }
}

}  // namespace

TcpHandler::TcpHandler(FlashOptions opt) : _opt(std::move(opt)) {}

TcpHandler::~TcpHandler() { close(); }

void TcpHandler::retry_connect(int max_try) {
  if (!_opt.tcpAddress) return;
  std::string last_failure;
  for (int attempt = 0; attempt < max_try; ++attempt) {
    auto failure = connect_once(*_opt.tcpAddress);
    if (!failure) return;
    last_failure = std::move(*failure);
    // The pause follows the last failure too, so even a single failed attempt waits before it
    // throws.
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  throw base::TcpFeedBackConnectError(last_failure);
}

std::optional<std::string> TcpHandler::connect_once(const std::string& address) {
  const auto pieces = split_at_colons(address);
  if (pieces.size() < 2) return "Feedback address without a port: " + address;
  // Comes after the address check, so a malformed address leaves a current connection alone.
  close();
  // Stays local until connect() returns: on failure it is destroyed here and _tcp_socket remains
  // empty, which makes later sends give false.
  auto client = std::make_unique<SocketIoClient>();
  try {
    client->connect(pieces[0], pieces[1]);
  } catch (const SocketIoSystemError& error) {
    return CONNECTION_ERROR_PREFIX + std::string(error.what());
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  _tcp_socket = std::move(client);
  return std::nullopt;
}

nlohmann::ordered_json TcpHandler::tagged(const char* key, nlohmann::ordered_json value) const {
  nlohmann::ordered_json object;
  object[key] = std::move(value);
  object["id"] = _opt.flashUUid;
  object["portPath"] = _opt.flashPortPath;
  return object;
}

bool TcpHandler::send(const std::string& event, const nlohmann::ordered_json& argument) {
  if (!_tcp_socket) return false;
  print_notes();
  try {
    _tcp_socket->emit(event, argument);
  } catch (const std::exception& error) {
    std::cout << base::console_safe(error.what()) << '\n';
    return false;
  }
  return true;
}

bool TcpHandler::send_progress(int progress) { return send(EVENT_PROGRESS, tagged("progress", progress)); }

bool TcpHandler::send_flash_log(const std::string& log) { return send(EVENT_LOG, tagged("log", log)); }

bool TcpHandler::send_flash_error_log(const std::string& log) { return send(EVENT_ERROR_LOG, tagged("log", log)); }

bool TcpHandler::send_flash_result(base::Result result) {
  return send(EVENT_RESULT, tagged("result", to_string(result)));
}

void TcpHandler::close() {
  if (!_tcp_socket) return;
  const auto undelivered = _tcp_socket->disconnect();
  // Read after disconnect() so that notes from the closing itself are included, and before the
  // reset because print_notes() dereferences the client.
  print_notes();
  _tcp_socket.reset();
  if (undelivered.empty()) return;
  std::cout << ("feedback server did not receive " + std::to_string(undelivered.size()) +
                " event(s); they follow as console lines\n");
  for (const auto& event : undelivered) print_as_console_line(event);
  std::cout << std::flush;
}

void TcpHandler::print_notes() {
  for (const auto& note : _tcp_socket->take_notes()) std::cout << base::console_safe(note) << '\n';
}

}  // namespace orvek::driver
