// The job's feedback client: reports logs, errors, progress and the result to the controlling
// application's Socket.IO server, each event tagged with the job identifier and the device's
// port path so that one server can follow many flash processes at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errorcode.h"
#include "driver/feedbackclient.h"
#include "driver/flashoptions.h"

namespace orvek::driver {

class SocketIoClient;

class TcpHandler : public FeedbackChannel {
 public:
  // Pause after every failed connection attempt.
  static constexpr std::chrono::seconds RETRY_PAUSE{2};

  // Keeps a copy of the options (tcpAddress, flashUUid, flashPortPath); connects nothing.
  explicit TcpHandler(FlashOptions opt);
  // Disconnects like close().
  ~TcpHandler() override;

  TcpHandler(const TcpHandler&) = delete;
  TcpHandler& operator=(const TcpHandler&) = delete;

  // Connects to the server at tcpAddress ("host:port"; pieces after the second ":" are
  // ignored), trying up to max_try times with RETRY_PAUSE after each failure. Returns at once,
  // unconnected, when no address was given. Throws TcpFeedBackConnectError whose detail is the
  // last failure's text: "Connection error " + the system's text when the operating system
  // could not reach the server, the failure's own text otherwise.
  void retry_connect(int max_try = 1);

  // Each sender queues one event for the server and gives true; the client delivers the
  // queue in order, also across reconnections. It gives false, silently, when the client
  // never connected. A send first prints, as plain lines, what happened to the connection
  // since the last one (lost, made again).
  bool send_progress(int progress) override;                   // "feedback_progress"
  bool send_flash_log(const std::string& log) override;        // "feedback_log"
  bool send_flash_error_log(const std::string& log) override;  // "feedback_error_log"
  bool send_flash_result(base::Result result) override;        // "feedback_result"

  // Sends whatever is still queued and disconnects, if connected, within the client's close
  // time limit. Every event the server was never seen to receive is then printed on standard
  // output as a console line (info, error, progress, result), in the order it was sent, so
  // that each report reaches the controller one way or the other.
  void close();

  // The job's view: one attempt, and close.
  void connect_channel() override { retry_connect(); }
  void close_channel() override { close(); }

 private:
  // One attempt; gives the failure's text, or nothing on success.
  std::optional<std::string> connect_once(const std::string& address);
  nlohmann::ordered_json tagged(const char* key, nlohmann::ordered_json value) const;
  bool send(const std::string& event, const nlohmann::ordered_json& argument);
  void print_notes();

  FlashOptions _opt;
  std::unique_ptr<SocketIoClient> _tcp_socket;
};

}  // namespace orvek::driver
