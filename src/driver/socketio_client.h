// A small Socket.IO client (protocol 5 over Engine.IO 4, endpoint path "/socket.io/",
// default namespace) that only sends events, and loses none of them without saying so.
//
// It connects as the standard clients do: long-polling first, upgraded to a WebSocket when
// the server offers one; a WebSocket alone when the server takes no long-polling. It answers
// the server's pings on a thread of its own, so a caller can go minutes between two events.
// A connection lost after the first one was made is made again in the background with a
// bounded back-off; events emitted meanwhile wait, and go out in emit order once connected
// again, after those the lost connection may have dropped. disconnect() hands back whatever
// the server was never seen to receive.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek::driver {

// Connecting failed because the operating system could not reach the server (name
// resolution, refused or unreachable address, time limit of the TCP connect).
// what() is the system's text, e.g. "Connection refused".
class SocketIoSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure: a handshake that was declined or broke off, a protocol violation, a
// namespace that refused us, or an emit on a client that is not connected. what() says which.
class SocketIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SocketIoTimeouts {
  // One connection attempt: resolve, TCP connect, Engine.IO handshake (and the fallback to a
  // WebSocket), namespace connect. Also bounds an upgrade from its probe to its end. Name
  // resolution itself is bounded only by the system resolver's own limits.
  std::chrono::milliseconds connect{5000};
  // disconnect(): everything still to send, leaving the namespace, closing, and a last
  // connection attempt when the connection is down.
  std::chrono::milliseconds close{3000};
  // Pause before the first reconnection attempt; it doubles after each failed attempt up to
  // reconnect_max. Each pause is drawn between half and the whole of that value, so that the
  // clients of one server do not all come back at the same moment.
  std::chrono::milliseconds reconnect_first{500};
  std::chrono::milliseconds reconnect_max{5000};
};

// An event the server was never seen to receive.
struct UndeliveredEvent {
  std::string event;
  nlohmann::ordered_json argument;
};

class SocketIoClient {
 public:
  explicit SocketIoClient(SocketIoTimeouts timeouts = {});
  // Disconnects (see disconnect()) and stops the connection's thread.
  ~SocketIoClient();

  SocketIoClient(const SocketIoClient&) = delete;
  SocketIoClient& operator=(const SocketIoClient&) = delete;

  // Connects to http://host:port and joins the default namespace; returns once joined (an
  // upgrade to a WebSocket goes on in the background). One attempt, within the connect time
  // limit; throws SocketIoSystemError or SocketIoError. Call once.
  void connect(const std::string& host, const std::string& port);

  // Queues `event` with its one argument and returns without waiting; events reach the
  // server in the order they were emitted, also across reconnections. No acknowledgement is
  // asked for. Throws SocketIoError before connect() succeeded and after disconnect().
  void emit(const std::string& event, const nlohmann::ordered_json& argument);

  // Sends everything still queued, leaves the namespace and closes, all within the close
  // time limit (with one immediate connection attempt when the connection is down), then
  // stops the connection's thread. Gives the events the server was never seen to receive, in
  // emit order. Never throws; a second call gives nothing. Later emits fail.
  std::vector<UndeliveredEvent> disconnect() noexcept;

  // True while a connection is open.
  bool connected() const;

  // What happened to the connection since the last call, as lines for a person ("connection
  // lost: ...; reconnecting", "connected again"). Safe from any thread.
  std::vector<std::string> take_notes();

 private:
  class Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace orvek::driver
