// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "driver/socketio_client.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/engineio_session.h"
#include "driver/socketio_outbox.h"
#include "driver/socketio_packet.h"

namespace orvek::driver {
namespace {
namespace asio = boost::asio;
}  // namespace

// Owns the connection's thread, the outbox and the session of the moment. Everything but the
// public members and the fields under mutex_ belongs to the connection's thread.
class SocketIoClient::Connection {
 public:
  explicit Connection(SocketIoTimeouts timeouts) : timeouts_(timeouts), random_(std::random_device{}()) {}
  // Joins the thread if it still runs, since destroying a joinable std::thread ends the program.
  // After an explicit disconnect this does nothing.
  ~Connection() { disconnect(); }

  void connect(const std::string& host, const std::string& port);
  void emit(const std::string& event, const nlohmann::ordered_json& argument);
  std::vector<UndeliveredEvent> disconnect() noexcept;
  bool connected() const;
  std::vector<std::string> take_notes();

 private:
  asio::awaitable<void> run(std::promise<void>* first);
  asio::awaitable<bool> reconnect();
  asio::awaitable<void> open_session();
  std::chrono::milliseconds reconnect_pause(int attempt);
  void begin_close();
  void give_up();
  void set_open(bool open);
  void note(std::string line);

  const SocketIoTimeouts timeouts_;
  // Declared first so that it outlives every I/O object bound to it.
  asio::io_context io_;
  asio::steady_timer pause_{io_};
  Outbox outbox_;
  std::shared_ptr<EngineSession> session_;
  std::string host_;
  std::string port_;
  bool closing_ = false;
  bool given_up_ = false;
  bool attempted_at_close_ = false;
  std::minstd_rand random_;
  // Set when run() ends, however it ends; disconnect waits on it with a time limit, which a thread
  // join cannot have.
  std::promise<void> finished_;

  // Shared between the caller's thread and the connection's thread.
  mutable std::mutex mutex_;
  bool accepting_ = false;
  bool open_ = false;
  // Completes the error text of a refused emit; this wording holds until disconnect replaces it.
  std::string refusal_ = "the client is not connected";
  std::vector<std::string> notes_;

  std::thread thread_;
};

// Blocks until the first session is open or has failed. A first failure is not retried: run()
// ends, the context runs out of work, the thread is joined and the exception reaches the caller.
void SocketIoClient::Connection::connect(const std::string& host, const std::string& port) {
  host_ = host;
  port_ = port;
  std::promise<void> first;
  auto connected = first.get_future();
  // Spawned before the thread starts, so that io_.run() finds work and does not return at once.
  asio::co_spawn(io_, run(&first), [this](std::exception_ptr) { finished_.set_value(); });
  thread_ = std::thread([this] { io_.run(); });
  try {
    connected.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

asio::awaitable<void> SocketIoClient::Connection::run(std::promise<void>* first) {
  try {
    co_await open_session();
  } catch (...) {
    session_.reset();
    first->set_exception(std::current_exception());
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the promise is fulfilled, so an emit straight after connect returns is accepted.
    // It stays true while the link is down, and events then gather in the outbox.
    accepting_ = true;
  }
  first->set_value();
  for (;;) {
    // A session opened by the last attempt during closing came after begin_close and has not been
    // told to close, so it is told here before serving.
    if (closing_) session_->close();
    const std::string reason = co_await session_->serve();
    session_.reset();
    set_open(false);
    // What the lost session may have dropped goes out first on the next one.
    outbox_.take_back();
    // While closing, an empty reason counts as the orderly end; any other reason still leads to
    // the final reconnect attempt, so that waiting events get one more chance.
    if (given_up_ || (closing_ && reason.empty())) co_return;
    note("feedback connection lost (" + reason + "); reconnecting, the events wait for it");
    if (!co_await reconnect()) co_return;
    note("feedback connection made again");
  }
}

// Gives true once a new session is open, and false only when closing or giving up. Outside closing
// it tries without limit.
asio::awaitable<bool> SocketIoClient::Connection::reconnect() {
  for (int attempt = 0;; ++attempt) {
    if (!closing_) {
      pause_.expires_after(reconnect_pause(attempt));
      boost::system::error_code ignored;
      // begin_close and give_up cancel this timer to cut the wait short; redirecting the error
      // keeps the cancellation from being thrown.
      co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (given_up_) co_return false;
    // When the job closes, one attempt at once (and no more); its close time limit bounds it.
    const bool last = closing_;
    if (last && attempted_at_close_) co_return false;
    attempted_at_close_ = attempted_at_close_ || last;
    try {
      co_await open_session();
      co_return true;
    } catch (const std::exception&) {
      session_.reset();
    }
    // `last` was read before the attempt: if closing began during a failed attempt, the loop goes
    // round once more for the attempt that closing allows.
    if (last || given_up_) co_return false;
  }
}

asio::awaitable<void> SocketIoClient::Connection::open_session() {
  session_ = std::make_shared<EngineSession>(io_.get_executor(), host_, port_, outbox_, timeouts_.connect);
  co_await session_->open();
  set_open(true);
}

// Doubles per attempt up to the maximum, then draws from the upper half. With a first pause of
// 1000 ms and a maximum of 5000, attempt 3 reaches 8000, is cut to 5000 and draws 2500 to 5000.
// Stopping at the maximum also prevents overflow.
std::chrono::milliseconds SocketIoClient::Connection::reconnect_pause(int attempt) {
  auto pause = timeouts_.reconnect_first;
  for (int i = 0; i < attempt && pause < timeouts_.reconnect_max; ++i) pause *= 2;
  pause = std::min(pause, timeouts_.reconnect_max);
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(pause.count() / 2, pause.count());
  return std::chrono::milliseconds(draw(random_));
}

void SocketIoClient::Connection::begin_close() {
  closing_ = true;
  if (session_)
    session_->close();
  else
    pause_.cancel();
}

// The flag is set before anything is woken, so that run() and reconnect() end instead of trying
// again.
void SocketIoClient::Connection::give_up() {
  given_up_ = true;
  pause_.cancel();
  if (session_) session_->abort();
}

void SocketIoClient::Connection::emit(const std::string& event, const nlohmann::ordered_json& argument) {
  // Encoded on the caller's thread before anything is queued, so an encoding error reaches the
  // caller. The event and argument are kept beside the encoded form for disconnect to return if
  // undelivered.
  QueuedEvent queued{event, argument, socketio::encode_event(event, argument)};
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) throw SocketIoError("cannot emit \"" + event + "\": " + refusal_);
  }
  // The outbox belongs to the connection's thread, so the event is handed over rather than pushed
  // here. Without a session it simply waits there.
  asio::post(io_, [this, queued = std::move(queued)]() mutable {
    outbox_.push(std::move(queued));
    if (session_) session_->wake();
  });
}

std::vector<UndeliveredEvent> SocketIoClient::Connection::disconnect() noexcept {
  // Covers a client never connected, one whose connect failed and one already disconnected; it
  // also keeps get_future below from being called twice.
  if (!thread_.joinable()) return {};
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    refusal_ = "the client is disconnected";
  }
  asio::post(io_, [this] { begin_close(); });
  if (finished_.get_future().wait_for(timeouts_.close) != std::future_status::ready) {
    // The server did not take everything in time, or cannot be reached: stop where we are.
    asio::post(io_, [this] { give_up(); });
  }
  // From here on the connection's thread is gone, so the outbox can be drained from this thread
  // without a lock.
  thread_.join();
  std::vector<UndeliveredEvent> undelivered;
  for (auto& event : outbox_.drain()) undelivered.push_back({std::move(event.event), std::move(event.argument)});
  return undelivered;
}

bool SocketIoClient::Connection::connected() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::vector<std::string> SocketIoClient::Connection::take_notes() {
  std::lock_guard lock(mutex_);
  // Leaves an empty list behind, so each note is handed out once.
  return std::exchange(notes_, {});
}

void SocketIoClient::Connection::set_open(bool open) {
  std::lock_guard lock(mutex_);
  open_ = open;
}

void SocketIoClient::Connection::note(std::string line) {
  std::lock_guard lock(mutex_);
  notes_.push_back(std::move(line));
}

SocketIoClient::SocketIoClient(SocketIoTimeouts timeouts) : connection_(std::make_unique<Connection>(timeouts)) {}

// Defined here because destroying the owned Connection needs its complete type.
SocketIoClient::~SocketIoClient() = default;

void SocketIoClient::connect(const std::string& host, const std::string& port) { connection_->connect(host, port); }

void SocketIoClient::emit(const std::string& event, const nlohmann::ordered_json& argument) {
  connection_->emit(event, argument);
}

std::vector<UndeliveredEvent> SocketIoClient::disconnect() noexcept { return connection_->disconnect(); }

bool SocketIoClient::connected() const { return connection_->connected(); }

std::vector<std::string> SocketIoClient::take_notes() { return connection_->take_notes(); }

}  // namespace orvek::driver
