// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "driver/engineio_session.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "driver/socketio_client.h"
#include "driver/tcpqueue.h"

namespace orvek::driver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;

constexpr unsigned HTTP_OK = 200;
// A peer's TCP acknowledges at once or after its delayed-acknowledgement time (tens of ms).
constexpr std::chrono::milliseconds ACKNOWLEDGEMENT_RECHECK{20};
// Between the last event and leaving the namespace on a WebSocket (see settle_before_leaving).
constexpr std::chrono::milliseconds LEAVE_GRACE{100};
// How much of an unexpected HTTP answer a failure text quotes.
constexpr std::size_t QUOTED_BODY_LIMIT = 200;

using OpenStage = EngineSession::OpenStage;

const char* stage_text(OpenStage stage) {
  switch (stage) {
    case OpenStage::resolve: return "resolving the server";
    case OpenStage::tcp_connect: return "connecting";
    case OpenStage::engine_open: return "Engine.IO handshake";
    case OpenStage::websocket_handshake: return "WebSocket handshake";
    case OpenStage::namespace_join: return "Socket.IO namespace connect";
  }
  return "connect";
}

std::string http_status_text(const HttpAnswer& answer) {
  std::string text = "HTTP " + std::to_string(answer.status);
  if (!answer.reason.empty()) text += " " + answer.reason;
  if (!answer.body.empty()) text += ": " + answer.body.substr(0, QUOTED_BODY_LIMIT);
  return text;
}

// Runs its action when the scope ends, by an exception too.
template <typename Action>
struct AtScopeEnd {
  Action action;
  ~AtScopeEnd() { action(); }
};
template <typename Action>
AtScopeEnd(Action) -> AtScopeEnd<Action>;

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return "connection lost: " + error.code().message();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "connection lost";
}

}  // namespace

Signal::Signal(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> Signal::wait() {
  beast::error_code ignored;
  co_await timer_.async_wait(asio::redirect_error(use_awaitable, ignored));
}

EngineSession::EngineSession(asio::any_io_executor executor, std::string host, std::string port, Outbox& outbox,
                             std::chrono::milliseconds open_limit)
    : executor_(executor),
      host_(std::move(host)),
      port_(std::move(port)),
      outbox_(outbox),
      open_limit_(open_limit),
      resolver_(executor),
      deadline_(executor),
      liveness_(executor),
      acknowledgement_(executor),
      wake_(executor),
      changed_(executor) {}

EngineSession::~EngineSession() = default;

const char* EngineSession::transport_name() const { return mode_ == Mode::websocket ? "websocket" : "polling"; }

// ---- opening

asio::awaitable<void> EngineSession::open() {
  OpenStage stage = OpenStage::resolve;
  bool timed_out = false;
  deadline_.expires_after(open_limit_);
  deadline_.async_wait([this, &timed_out](beast::error_code ec) {
    if (ec) return;
    timed_out = true;
    drop_connections();
  });
  std::exception_ptr failure;
  try {
    co_await handshake(stage);
  } catch (...) {
    failure = std::current_exception();
  }
  deadline_.cancel();
  if (!failure) co_return;
  drop_connections();
  throw_open_failure(failure, stage, timed_out);
}

asio::awaitable<void> EngineSession::handshake(OpenStage& stage) {
  endpoints_ = co_await resolver_.async_resolve(host_, port_, use_awaitable);
  stage = OpenStage::tcp_connect;
  polling_ = std::make_unique<PollingTransport>(executor_, host_ + ":" + port_, endpoints_);
  co_await polling_->open_get_connection();
  stage = OpenStage::engine_open;
  const HttpAnswer answer = co_await poll();
  if (answer.status == HTTP_OK) {
    session_ = socketio::parse_open_packet(answer.body.substr(0, answer.body.find('\x1e')));
    stage = OpenStage::namespace_join;
    co_await open_polling();
    co_return;
  }
  // The server takes no long-polling ("Transport unknown"): a WebSocket from the start.
  polling_->close();
  polling_.reset();
  stage = OpenStage::websocket_handshake;
  co_await connect_websocket(socketio::websocket_target(""));
  stage = OpenStage::engine_open;
  session_ = socketio::parse_open_packet(co_await read_websocket());
  stage = OpenStage::namespace_join;
  co_await open_websocket();
}

// A failure before the TCP connection stood is the system's; any other names the stage.
void EngineSession::throw_open_failure(std::exception_ptr failure, OpenStage stage, bool timed_out) const {
  const bool before_tcp = stage == OpenStage::resolve || stage == OpenStage::tcp_connect;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    if (timed_out && before_tcp) throw SocketIoSystemError(std::generic_category().message(ETIMEDOUT));
    if (timed_out) {
      throw SocketIoError(std::string(stage_text(stage)) + ": timed out after " + std::to_string(open_limit_.count()) +
                          " ms");
    }
    if (before_tcp) throw SocketIoSystemError(error.code().message());
    throw SocketIoError(std::string(stage_text(stage)) + ": " + error.code().message());
  } catch (const std::exception& error) {
    throw SocketIoError(std::string(stage_text(stage)) + ": " + error.what());
  }
}

// Joins the default namespace over long-polling: "40" in a POST, the answer in a GET.
asio::awaitable<void> EngineSession::open_polling() {
  // (GCC 12 cannot take a braced list as a coroutine's argument.)
  co_await post(std::vector<std::string>(1, std::string(socketio::CONNECT_DEFAULT_NAMESPACE)));
  for (;;) {
    const HttpAnswer answer = co_await poll();
    if (answer.status != HTTP_OK) throw SocketIoError(http_status_text(answer));
    for (const auto& packet : socketio::decode_payload(answer.body)) {
      switch (socketio::classify(packet)) {
        case socketio::PacketKind::namespace_connected: mode_ = Mode::polling; co_return;
        case socketio::PacketKind::namespace_refused:
          throw SocketIoError("the server refused the connection: " + socketio::refusal_reason(packet));
        case socketio::PacketKind::ping: co_await post(std::vector<std::string>(1, std::string(socketio::PONG))); break;
        case socketio::PacketKind::engine_close:
        case socketio::PacketKind::namespace_disconnect:
          throw SocketIoError("the server closed the connection during the handshake");
        default: break;
      }
    }
  }
}

asio::awaitable<void> EngineSession::open_websocket() {
  co_await websocket_->async_write(asio::buffer(socketio::CONNECT_DEFAULT_NAMESPACE), use_awaitable);
  for (;;) {
    const std::string packet = co_await read_websocket();
    switch (socketio::classify(packet)) {
      case socketio::PacketKind::namespace_connected: mode_ = Mode::websocket; co_return;
      case socketio::PacketKind::namespace_refused:
        throw SocketIoError("the server refused the connection: " + socketio::refusal_reason(packet));
      case socketio::PacketKind::ping:
        co_await websocket_->async_write(asio::buffer(socketio::PONG), use_awaitable);
        break;
      case socketio::PacketKind::engine_close:
      case socketio::PacketKind::namespace_disconnect:
        throw SocketIoError("the server closed the connection during the handshake");
      default: break;
    }
  }
}

asio::awaitable<void> EngineSession::connect_websocket(const std::string& target) {
  websocket_ = std::make_unique<WebSocket>(executor_);
  auto& stream = beast::get_lowest_layer(*websocket_);
  co_await stream.async_connect(endpoints_, use_awaitable);
  // Events are small and must leave when sent, not when the next one fills a segment.
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  websocket_->text(true);
  co_await websocket_->async_handshake(host_ + ":" + port_, target, use_awaitable);
  // The pings watch the open connection; Beast's own limit only bounds the closing handshake.
  websocket_->set_option(websocket::stream_base::timeout{open_limit_, websocket::stream_base::none(), false});
}

asio::awaitable<std::string> EngineSession::read_websocket() {
  beast::flat_buffer buffer;
  co_await websocket_->async_read(buffer, use_awaitable);
  // A binary frame only ever carries attachments, which a reporting client has no use for.
  if (!websocket_->got_text()) co_return std::string();
  co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<HttpAnswer> EngineSession::poll() {
  co_return co_await polling_->get(socketio::polling_target(session_.sid));
}

asio::awaitable<void> EngineSession::post(std::vector<std::string> packets) {
  const HttpAnswer answer =
      co_await polling_->post(socketio::polling_target(session_.sid), socketio::encode_payload(packets));
  if (answer.status != HTTP_OK) throw SocketIoError("the server refused the packets sent: " + http_status_text(answer));
}

// ---- serving

asio::awaitable<std::string> EngineSession::serve() {
  arm_liveness();
  if (mode_ == Mode::websocket) {
    spawn(websocket_reader());
    spawn(websocket_writer());
  } else {
    polling_tasks_ = 2;
    spawn(polling_reader());
    spawn(polling_writer());
    if (session_.offers_websocket()) spawn(upgrade());
  }
  while (!ended_) co_await changed_.wait();
  while (tasks_ > 0) co_await changed_.wait();
  liveness_.cancel();
  acknowledgement_.cancel();
  deadline_.cancel();
  co_return end_reason_;
}

// Runs `task` beside the others; a failure ends the session with its text.
void EngineSession::spawn(asio::awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(executor_, std::move(task), [self = shared_from_this()](std::exception_ptr failure) {
    --self->tasks_;
    if (failure) self->end(failure_text(failure));
    self->changed_.notify();
  });
}

// Pausing for the upgrade waits for both polling tasks to stop.
void EngineSession::polling_task_ended() {
  --polling_tasks_;
  changed_.notify();
}

bool EngineSession::has_work() const { return pongs_due_ > 0 || outbox_.has_unsent() || (closing_ && !leave_sent_); }

asio::awaitable<void> EngineSession::polling_reader() {
  const AtScopeEnd stopped{[this] { polling_task_ended(); }};
  // No new poll once the client left: the session it would name is gone.
  while (!ended_ && mode_ == Mode::polling && !leave_sent_) {
    const HttpAnswer answer = co_await poll();
    if (answer.status != HTTP_OK) throw SocketIoError("the server refused a poll: " + http_status_text(answer));
    for (const auto& packet : socketio::decode_payload(answer.body)) on_packet(packet);
  }
}

asio::awaitable<void> EngineSession::polling_writer() {
  const AtScopeEnd stopped{[this] { polling_task_ended(); }};
  for (;;) {
    while (!ended_ && mode_ == Mode::polling && !has_work()) co_await wake_.wait();
    if (ended_ || mode_ != Mode::polling) co_return;
    std::vector<std::string> packets(static_cast<std::size_t>(pongs_due_), std::string(socketio::PONG));
    pongs_due_ = 0;
    const std::size_t reserved = packets.size() * (socketio::PONG.size() + 1);
    const auto budget = session_.max_payload > reserved ? session_.max_payload - reserved : 0;
    // Pongs first; events take the rest of the body, one at least.
    const std::size_t room =
        socketio::MAX_PACKETS_PER_PAYLOAD - std::min(packets.size(), socketio::MAX_PACKETS_PER_PAYLOAD - 1);
    const auto events = outbox_.hand_out(budget, room);
    packets.insert(packets.end(), events.begin(), events.end());
    if (!packets.empty()) {
      co_await post(std::move(packets));
      outbox_.confirm(events.size());
      continue;
    }
    // Closing, and the server answered for every event. Leaving the namespace lets it tell a
    // finished client from a lost one; each packet goes in a request of its own, since
    // socket.io dispatches the events of one request a moment later and drops those that are
    // still pending when the client leaves.
    leave_sent_ = true;
    co_await post(std::vector<std::string>(1, std::string(socketio::DISCONNECT_DEFAULT_NAMESPACE)));
    co_await post(std::vector<std::string>(1, std::string(socketio::CLOSE_SESSION)));
    end("");
    co_return;
  }
}

asio::awaitable<void> EngineSession::websocket_reader() {
  for (;;) {
    std::string packet;
    try {
      packet = co_await read_websocket();
    } catch (const boost::system::system_error& error) {
      // The server answered our closing handshake: it read everything before it.
      if (leave_sent_ && error.code() == websocket::error::closed) confirm_written();
      if (!leave_sent_) throw;
      end("");
      co_return;
    }
    confirm_acknowledged();
    on_packet(packet);
  }
}

asio::awaitable<void> EngineSession::websocket_writer() {
  for (;;) {
    while (!ended_ && !has_work()) co_await wake_.wait();
    if (ended_) co_return;
    if (pongs_due_ > 0) {
      --pongs_due_;
      co_await websocket_->async_write(asio::buffer(socketio::PONG), use_awaitable);
      continue;
    }
    if (outbox_.has_unsent()) {
      const auto packets = outbox_.hand_out(0, 1);
      co_await websocket_->async_write(asio::buffer(packets.front()), use_awaitable);
      last_event_written_ = std::chrono::steady_clock::now();
      ++written_unconfirmed_;
      check_acknowledged();
      continue;
    }
    co_await settle_before_leaving();
    if (ended_) co_return;
    leave_sent_ = true;
    co_await websocket_->async_write(asio::buffer(socketio::DISCONNECT_DEFAULT_NAMESPACE), use_awaitable);
    co_await leave_websocket();
    co_return;
  }
}

// socket.io dispatches the events that one read of the connection brought a moment later,
// and drops those still pending when the client leaves in the same read. So the client
// leaves once the server's TCP took the last events and the server had a moment to read them
// on their own; a job that reported nothing for that long leaves at once.
asio::awaitable<void> EngineSession::settle_before_leaving() {
  asio::steady_timer timer(executor_);
  beast::error_code ignored;
  while (!ended_ && written_unacknowledged() && !acknowledgement_unknown_) {
    check_acknowledged();
    if (!written_unacknowledged()) break;
    timer.expires_after(ACKNOWLEDGEMENT_RECHECK);
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  const auto quiet = std::chrono::steady_clock::now() - last_event_written_;
  if (ended_ || quiet >= LEAVE_GRACE) co_return;
  timer.expires_after(LEAVE_GRACE - quiet);
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
}

asio::awaitable<void> EngineSession::leave_websocket() {
  beast::error_code ec;
  co_await websocket_->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
  // The server answered our closing handshake: it read everything before it.
  if (!ec) confirm_written();
  end("");
}

// Long-polling to WebSocket as the standard clients do it: a WebSocket joins the session and
// sends the probe; once answered, polling stops after its requests in flight (the server ends
// a held GET with a noop), and the upgrade packet moves the session onto the WebSocket. A
// WebSocket that fails before the upgrade leaves the session on long-polling.
asio::awaitable<void> EngineSession::upgrade() {
  if (ended_) co_return;
  deadline_.expires_after(open_limit_);
  deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->mode_ == Mode::websocket) return;
    if (self->mode_ == Mode::pausing) {
      self->end("the upgrade to a WebSocket did not complete within " + std::to_string(self->open_limit_.count()) +
                " ms");
    } else {
      self->close_websocket();
    }
  });
  if (!co_await probe_websocket() || ended_ || closing_) {
    deadline_.cancel();
    close_websocket();
    co_return;
  }
  mode_ = Mode::pausing;
  wake_.notify();
  while (!ended_ && polling_tasks_ > 0) co_await changed_.wait();
  if (ended_) co_return;
  co_await websocket_->async_write(asio::buffer(socketio::UPGRADE), use_awaitable);
  deadline_.cancel();
  mode_ = Mode::websocket;
  polling_->close();
  spawn(websocket_reader());
  spawn(websocket_writer());
}

// A WebSocket joins the session and sends the probe; true once the server answered it.
asio::awaitable<bool> EngineSession::probe_websocket() {
  try {
    co_await connect_websocket(socketio::websocket_target(session_.sid));
    co_await websocket_->async_write(asio::buffer(socketio::PROBE), use_awaitable);
    co_return socketio::classify(co_await read_websocket()) == socketio::PacketKind::probe_answer;
  } catch (const std::exception&) {
    co_return false;
  }
}

void EngineSession::close_websocket() {
  if (!websocket_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(*websocket_).socket().close(ignored);
}

void EngineSession::on_packet(std::string_view packet) {
  arm_liveness();
  switch (socketio::classify(packet)) {
    case socketio::PacketKind::ping:
      ++pongs_due_;
      wake_.notify();
      break;
    case socketio::PacketKind::engine_close:
      // After our leave, the server closing the session is the end we asked for.
      end(leave_sent_ ? "" : "the server closed the connection");
      break;
    case socketio::PacketKind::namespace_disconnect:
      end(leave_sent_ ? "" : "the server disconnected this client");
      break;
    default: break;
  }
}

// The server pings every pingInterval and gives up on us pingTimeout later; hearing nothing
// for that long means the server or the path to it is gone.
void EngineSession::arm_liveness() {
  // An armed timer would keep the connection's thread alive after the session ended.
  if (ended_) return;
  const auto limit = session_.ping_interval + session_.ping_timeout;
  liveness_.expires_after(limit);
  liveness_.async_wait([self = shared_from_this(), limit](beast::error_code ec) {
    if (ec) return;
    self->end("no ping from the server within " + std::to_string(limit.count()) + " ms");
  });
}

// Notes when the server's TCP has taken every frame written so far. That alone proves
// nothing: a stopped server process still has a system that takes data.
void EngineSession::check_acknowledged() {
  if (!written_unacknowledged() || !websocket_ || acknowledgement_unknown_) return;
  auto& socket = beast::get_lowest_layer(*websocket_).socket();
  const std::optional<bool> everything =
      socket.is_open() ? peer_acknowledged_everything(static_cast<std::intptr_t>(socket.native_handle()))
                       : std::optional<bool>(false);
  if (everything.value_or(false)) {
    acknowledged_ = written_unconfirmed_;
    return;
  }
  if (!everything) {
    acknowledgement_unknown_ = true;
    return;
  }
  if (ended_) return;
  acknowledgement_.expires_after(ACKNOWLEDGEMENT_RECHECK);
  acknowledgement_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && !self->ended_) self->check_acknowledged();
  });
}

void EngineSession::confirm_written() {
  outbox_.confirm(written_unconfirmed_);
  written_unconfirmed_ = 0;
  acknowledged_ = 0;
}

// A packet from the server shows its process running after its system took the frames
// acknowledged before: it reads the connection in order, so it has read them too.
void EngineSession::confirm_acknowledged() {
  outbox_.confirm(acknowledged_);
  written_unconfirmed_ -= acknowledged_;
  acknowledged_ = 0;
}

void EngineSession::close() {
  closing_ = true;
  wake_.notify();
}

void EngineSession::abort() { end("the client gave up on the connection"); }

void EngineSession::end(std::string reason) {
  if (ended_) return;
  // Whatever the server was not seen to read goes out again on the next connection, or to
  // standard output at the end of the job.
  ended_ = true;
  end_reason_ = std::move(reason);
  drop_connections();
  liveness_.cancel();
  acknowledgement_.cancel();
  deadline_.cancel();
  changed_.notify();
  wake_.notify();
}

void EngineSession::drop_connections() {
  resolver_.cancel();
  if (polling_) polling_->close();
  close_websocket();
}

}  // namespace orvek::driver
