// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "driver/socketio_client.h"

#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "driver/socketio_packet.h"

namespace orvek::driver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How far a connect got; a failure is reported differently before and after the TCP connect.
enum class ConnectStage { resolve, tcp_connect, upgrade, engine_open, namespace_join };

const char* stage_text(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::resolve:
      return "resolving the server";
    case ConnectStage::tcp_connect:
      return "connecting";
    case ConnectStage::upgrade:
      return "WebSocket handshake";
    case ConnectStage::engine_open:
      return "Engine.IO handshake";
    case ConnectStage::namespace_join:
      return "Socket.IO namespace connect";
  }
  return "connect";
}

// What the connection thread is doing; only that thread reads or writes it.
enum class Phase { connecting, open, draining, closing, lost, done };

}  // namespace

class SocketIoClient::Connection {
 public:
  explicit Connection(SocketIoTimeouts timeouts) : timeouts_(timeouts) {}
  ~Connection() { disconnect(); }

  void connect(const std::string& host, const std::string& port);
  void emit(const std::string& event, const nlohmann::ordered_json& argument);
  void disconnect() noexcept;
  bool connected() const;

 private:
  asio::awaitable<void> handshake(std::string host, std::string port);
  asio::awaitable<std::string> read_frame();
  asio::awaitable<void> read_loop();
  std::exception_ptr translate_connect_failure(std::exception_ptr failure) const;
  void on_connected();
  void on_frame(std::string_view frame);
  void arm_liveness();
  void queue_frame(std::string frame);
  void write_next();
  void request_close();
  void on_connection_lost(const std::string& reason);
  void close_socket();
  void finish_close();
  void set_broken_reason(std::string reason);

  const SocketIoTimeouts timeouts_;
  // Declared first so that it outlives every I/O object bound to it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::resolver resolver_{io_};
  websocket::stream<beast::tcp_stream> ws_{io_};
  asio::steady_timer deadline_{io_};
  asio::steady_timer liveness_{io_};
  beast::flat_buffer read_buffer_;

  // Connection thread only.
  ConnectStage stage_ = ConnectStage::resolve;
  bool connect_timed_out_ = false;
  Phase phase_ = Phase::connecting;
  socketio::OpenParameters session_;
  std::deque<std::string> outgoing_;  // front is being written while writing_ is set
  bool writing_ = false;
  std::promise<void>* close_done_ = nullptr;

  // Shared between the caller's thread and the connection thread.
  mutable std::mutex mutex_;
  bool open_ = false;
  std::string broken_reason_ = "the client is not connected";

  std::thread thread_;
};

void SocketIoClient::Connection::connect(const std::string& host, const std::string& port) {
  std::promise<void> connected;
  auto result = connected.get_future();
  work_.emplace(io_.get_executor());
  deadline_.expires_after(timeouts_.connect);
  deadline_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    connect_timed_out_ = true;
    resolver_.cancel();
    close_socket();
  });
  asio::co_spawn(io_, handshake(host, port), [this, &connected](std::exception_ptr failure) {
    deadline_.cancel();
    if (failure) {
      work_.reset();
      connected.set_exception(translate_connect_failure(failure));
      return;
    }
    on_connected();
    connected.set_value();
  });
  thread_ = std::thread([this] { io_.run(); });
  try {
    result.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

asio::awaitable<void> SocketIoClient::Connection::handshake(std::string host, std::string port) {
  stage_ = ConnectStage::resolve;
  const auto endpoints = co_await resolver_.async_resolve(host, port, asio::use_awaitable);
  stage_ = ConnectStage::tcp_connect;
  co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
  // Events are small and must leave when emitted, not when the next one fills a segment.
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));

  stage_ = ConnectStage::upgrade;
  ws_.text(true);
  co_await ws_.async_handshake(host + ":" + port, std::string(socketio::WEBSOCKET_TARGET),
                               asio::use_awaitable);
  // The Engine.IO pings watch the open connection; Beast's own limit only bounds the closing
  // handshake. The connect deadline bounds everything before.
  ws_.set_option(websocket::stream_base::timeout{timeouts_.close, websocket::stream_base::none(), false});

  stage_ = ConnectStage::engine_open;
  session_ = socketio::parse_open_packet(co_await read_frame());

  stage_ = ConnectStage::namespace_join;
  co_await ws_.async_write(asio::buffer(socketio::CONNECT_DEFAULT_NAMESPACE), asio::use_awaitable);
  for (;;) {
    const std::string frame = co_await read_frame();
    switch (socketio::classify(frame)) {
      case socketio::PacketKind::namespace_connected:
        co_return;
      case socketio::PacketKind::namespace_refused:
        throw SocketIoError("the server refused the connection: " + socketio::refusal_reason(frame));
      case socketio::PacketKind::ping:
        co_await ws_.async_write(asio::buffer(socketio::PONG), asio::use_awaitable);
        break;
      case socketio::PacketKind::engine_close:
      case socketio::PacketKind::namespace_disconnect:
        throw SocketIoError("the server closed the connection during the handshake");
      default:
        break;
    }
  }
}

asio::awaitable<std::string> SocketIoClient::Connection::read_frame() {
  read_buffer_.clear();
  co_await ws_.async_read(read_buffer_, asio::use_awaitable);
  // A binary frame only ever carries attachments, which a reporting client has no use for.
  if (!ws_.got_text()) co_return std::string();
  co_return beast::buffers_to_string(read_buffer_.data());
}

std::exception_ptr SocketIoClient::Connection::translate_connect_failure(
    std::exception_ptr failure) const {
  const bool before_tcp = stage_ == ConnectStage::resolve || stage_ == ConnectStage::tcp_connect;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    if (connect_timed_out_ && before_tcp) {
      return std::make_exception_ptr(
          SocketIoSystemError(std::generic_category().message(ETIMEDOUT)));
    }
    if (connect_timed_out_) {
      return std::make_exception_ptr(SocketIoError(std::string(stage_text(stage_)) + ": timed out after " +
                                                   std::to_string(timeouts_.connect.count()) + " ms"));
    }
    if (before_tcp) return std::make_exception_ptr(SocketIoSystemError(error.code().message()));
    return std::make_exception_ptr(
        SocketIoError(std::string(stage_text(stage_)) + ": " + error.code().message()));
  } catch (const std::exception& error) {
    return std::make_exception_ptr(SocketIoError(std::string(stage_text(stage_)) + ": " + error.what()));
  }
}

void SocketIoClient::Connection::on_connected() {
  phase_ = Phase::open;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  arm_liveness();
  asio::co_spawn(io_, read_loop(), asio::detached);
}

asio::awaitable<void> SocketIoClient::Connection::read_loop() {
  try {
    for (;;) {
      const std::string frame = co_await read_frame();
      on_frame(frame);
    }
  } catch (const boost::system::system_error& error) {
    on_connection_lost("connection lost: " + error.code().message());
  }
}

void SocketIoClient::Connection::on_frame(std::string_view frame) {
  arm_liveness();
  switch (socketio::classify(frame)) {
    case socketio::PacketKind::ping:
      queue_frame(std::string(socketio::PONG));
      break;
    case socketio::PacketKind::engine_close:
      on_connection_lost("the server closed the connection");
      break;
    case socketio::PacketKind::namespace_disconnect:
      on_connection_lost("the server disconnected this client");
      break;
    default:
      break;
  }
}

// The server pings every pingInterval and gives up on us pingTimeout later; hearing nothing
// for that long means the server or the path to it is gone.
void SocketIoClient::Connection::arm_liveness() {
  const auto limit = session_.ping_interval + session_.ping_timeout;
  liveness_.expires_after(limit);
  liveness_.async_wait([this, limit](beast::error_code ec) {
    if (ec) return;
    on_connection_lost("no ping from the server within " + std::to_string(limit.count()) + " ms");
  });
}

void SocketIoClient::Connection::emit(const std::string& event, const nlohmann::ordered_json& argument) {
  std::string frame = socketio::encode_event(event, argument);
  {
    std::lock_guard lock(mutex_);
    if (!open_) throw SocketIoError("cannot emit \"" + event + "\": " + broken_reason_);
  }
  asio::post(io_, [this, frame = std::move(frame)]() mutable { queue_frame(std::move(frame)); });
}

void SocketIoClient::Connection::queue_frame(std::string frame) {
  if (phase_ != Phase::open && phase_ != Phase::draining) return;
  outgoing_.push_back(std::move(frame));
  if (!writing_) write_next();
}

void SocketIoClient::Connection::write_next() {
  if (phase_ != Phase::open && phase_ != Phase::draining) {
    writing_ = false;
    return;
  }
  if (outgoing_.empty()) {
    writing_ = false;
    if (phase_ == Phase::draining) {
      phase_ = Phase::closing;
      liveness_.cancel();
      ws_.async_close(websocket::close_code::normal, [this](beast::error_code) { finish_close(); });
    }
    return;
  }
  writing_ = true;
  ws_.async_write(asio::buffer(outgoing_.front()), [this](beast::error_code ec, std::size_t) {
    if (ec) {
      writing_ = false;
      on_connection_lost("connection lost: " + ec.message());
      return;
    }
    outgoing_.pop_front();
    write_next();
  });
}

void SocketIoClient::Connection::request_close() {
  set_broken_reason("the client is disconnected");
  if (phase_ != Phase::open) {
    finish_close();
    return;
  }
  // Leaving the namespace first lets the server tell a finished client from a lost one.
  phase_ = Phase::draining;
  outgoing_.push_back(std::string(socketio::DISCONNECT_DEFAULT_NAMESPACE));
  if (!writing_) write_next();
}

void SocketIoClient::Connection::on_connection_lost(const std::string& reason) {
  if (phase_ == Phase::lost || phase_ == Phase::done) return;
  const bool closing = phase_ == Phase::draining || phase_ == Phase::closing;
  if (!closing) set_broken_reason(reason);
  phase_ = Phase::lost;
  liveness_.cancel();
  close_socket();
  if (closing) finish_close();
}

void SocketIoClient::Connection::close_socket() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void SocketIoClient::Connection::finish_close() {
  if (phase_ == Phase::done) return;
  phase_ = Phase::done;
  liveness_.cancel();
  close_socket();
  work_.reset();
  if (close_done_ != nullptr) close_done_->set_value();
}

void SocketIoClient::Connection::set_broken_reason(std::string reason) {
  std::lock_guard lock(mutex_);
  open_ = false;
  broken_reason_ = std::move(reason);
}

void SocketIoClient::Connection::disconnect() noexcept {
  if (!thread_.joinable()) return;
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(io_, [this, &closed] {
    close_done_ = &closed;
    request_close();
  });
  if (done.wait_for(timeouts_.close) != std::future_status::ready) {
    // The server neither took the queued frames nor answered the close: drop the connection.
    asio::post(io_, [this] { finish_close(); });
  }
  thread_.join();
  close_done_ = nullptr;
}

bool SocketIoClient::Connection::connected() const {
  std::lock_guard lock(mutex_);
  return open_;
}

SocketIoClient::SocketIoClient(SocketIoTimeouts timeouts)
    : connection_(std::make_unique<Connection>(timeouts)) {}

SocketIoClient::~SocketIoClient() = default;

void SocketIoClient::connect(const std::string& host, const std::string& port) {
  connection_->connect(host, port);
}

void SocketIoClient::emit(const std::string& event, const nlohmann::ordered_json& argument) {
  connection_->emit(event, argument);
}

void SocketIoClient::disconnect() noexcept { connection_->disconnect(); }

bool SocketIoClient::connected() const { return connection_->connected(); }

}  // namespace orvek::driver
