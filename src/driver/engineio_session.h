// One Engine.IO 4 session carrying the default Socket.IO namespace, as the standard clients
// open it: long-polling first, then an upgrade to a WebSocket when the server offers one
// (the probe, polling paused, the upgrade packet); a WebSocket alone when the server takes
// no long-polling. It sends the events of an Outbox in order and confirms each one as soon as
// it knows the server has it: a POST the server answered; on a WebSocket, a frame the
// server's TCP acknowledged before a packet came from the server (its pings), and every
// frame once it answered the closing handshake (the only proof where the system cannot tell
// what its TCP acknowledged: frames are then repeated, never lost). Neither acknowledged bytes nor an orderly
// end of the connection prove more: a stopped process still has a kernel that takes data,
// and a proxy or a half-closing server ends connections in order with data left unread.
//
// Everything runs on one thread (the executor's); no member may be called from another.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "driver/engineio_polling.h"
#include "driver/socketio_outbox.h"
#include "driver/socketio_packet.h"

namespace orvek::driver {

// Wakes every coroutine waiting on it; a coroutine checks its condition before it waits.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class EngineSession : public std::enable_shared_from_this<EngineSession> {
 public:
  // `outbox` must outlive the session. `open_limit` bounds open() and also the upgrade.
  EngineSession(boost::asio::any_io_executor executor, std::string host, std::string port, Outbox& outbox,
                std::chrono::milliseconds open_limit);
  ~EngineSession();

  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Connects and joins the default namespace, within the open limit. Throws
  // SocketIoSystemError when the system cannot reach the server, SocketIoError otherwise.
  boost::asio::awaitable<void> open();
  // After open(): sends the outbox, answers pings and upgrades, until the session ends.
  // Gives why it ended; empty after an orderly close().
  boost::asio::awaitable<std::string> serve();

  // The outbox has new events.
  void wake() { wake_.notify(); }
  // Sends what the outbox holds, leaves the namespace and ends the session.
  void close();
  // Ends the session at once (also one that is still opening).
  void abort();

  // "polling" or "websocket": the transport that carries the session now.
  const char* transport_name() const;

  // How far an open got; a failure is reported differently before and after the TCP connect.
  enum class OpenStage { resolve, tcp_connect, engine_open, websocket_handshake, namespace_join };

 private:
  enum class Mode { polling, pausing, websocket };
  using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  boost::asio::awaitable<void> handshake(OpenStage& stage);
  [[noreturn]] void throw_open_failure(std::exception_ptr failure, OpenStage stage, bool timed_out) const;
  boost::asio::awaitable<void> open_polling();
  boost::asio::awaitable<void> open_websocket();
  boost::asio::awaitable<void> connect_websocket(const std::string& target);
  boost::asio::awaitable<std::string> read_websocket();
  boost::asio::awaitable<HttpAnswer> poll();
  boost::asio::awaitable<void> post(std::vector<std::string> packets);

  void spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> polling_reader();
  boost::asio::awaitable<void> polling_writer();
  boost::asio::awaitable<void> websocket_reader();
  boost::asio::awaitable<void> websocket_writer();
  boost::asio::awaitable<void> upgrade();
  boost::asio::awaitable<bool> probe_websocket();
  void close_websocket();
  boost::asio::awaitable<void> settle_before_leaving();
  boost::asio::awaitable<void> leave_websocket();
  void polling_task_ended();
  bool has_work() const;

  void on_packet(std::string_view packet);
  void arm_liveness();
  void check_acknowledged();
  bool written_unacknowledged() const { return acknowledged_ < written_unconfirmed_; }
  void confirm_written();
  void confirm_acknowledged();
  void end(std::string reason);
  void drop_connections();

  boost::asio::any_io_executor executor_;
  const std::string host_;
  const std::string port_;
  Outbox& outbox_;
  const std::chrono::milliseconds open_limit_;

  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;
  std::unique_ptr<PollingTransport> polling_;
  std::unique_ptr<WebSocket> websocket_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer liveness_;
  boost::asio::steady_timer acknowledgement_;
  Signal wake_;
  Signal changed_;  // a task ended, polling stopped, or the session ended

  socketio::OpenParameters session_;
  Mode mode_ = Mode::polling;
  int tasks_ = 0;
  int polling_tasks_ = 0;
  int pongs_due_ = 0;
  std::size_t written_unconfirmed_ = 0;  // WebSocket events written, not yet confirmed
  std::size_t acknowledged_ = 0;         // how many of those the server's TCP acknowledged
  // The system cannot tell what the server's TCP acknowledged (Windows): only the answer to
  // the closing handshake confirms frames, and leaving waits for no acknowledgement.
  bool acknowledgement_unknown_ = false;
  std::chrono::steady_clock::time_point last_event_written_;
  bool closing_ = false;
  bool leave_sent_ = false;
  bool ended_ = false;
  std::string end_reason_;
};

}  // namespace orvek::driver
