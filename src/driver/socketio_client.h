// A small Socket.IO client: protocol 5 over Engine.IO 4 on one WebSocket (endpoint path
// "/socket.io/", default namespace). It only sends events; it answers the server's pings on a
// thread of its own, so a caller can go minutes between two events without losing the server.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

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
// namespace that refused us, or an emit on a connection that is not open. what() says which.
class SocketIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SocketIoTimeouts {
  // Whole connect: resolve, TCP connect, WebSocket upgrade, Engine.IO open, namespace connect.
  // Name resolution itself is bounded only by the system resolver's own limits.
  std::chrono::milliseconds connect{5000};
  // Whole disconnect: write what is still queued, leave the namespace, close the WebSocket.
  std::chrono::milliseconds close{3000};
};

class SocketIoClient {
 public:
  explicit SocketIoClient(SocketIoTimeouts timeouts = {});
  // Disconnects (see disconnect()) and stops the connection's thread.
  ~SocketIoClient();

  SocketIoClient(const SocketIoClient&) = delete;
  SocketIoClient& operator=(const SocketIoClient&) = delete;

  // Connects to http://host:port and joins the default namespace; returns once joined.
  // Throws SocketIoSystemError or SocketIoError within the connect time limit. Call once.
  void connect(const std::string& host, const std::string& port);

  // Queues `event` with its one argument and returns without waiting for the write; frames
  // leave in the order they were emitted. No acknowledgement is asked for.
  // Throws SocketIoError, with the reason, when the connection is not open (never connected,
  // lost, or disconnected).
  void emit(const std::string& event, const nlohmann::ordered_json& argument);

  // Writes every event still queued, leaves the namespace and closes the WebSocket, all within
  // the close time limit, then stops the connection's thread. Never throws; a second call
  // does nothing. Events emitted afterwards fail.
  void disconnect() noexcept;

  // True while connected and the connection has not been found broken.
  bool connected() const;

 private:
  class Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace orvek::driver
