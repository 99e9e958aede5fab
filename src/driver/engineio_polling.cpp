// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "driver/engineio_polling.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/sizes.h"

namespace orvek::driver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int HTTP_VERSION = 11;
// Far above any body an Engine.IO server sends (its own limit is a megabyte by default).
constexpr std::uint64_t BODY_LIMIT = 64 * base::MIB;

}  // namespace

PollingTransport::PollingTransport(asio::any_io_executor executor, std::string host,
                                   tcp::resolver::results_type endpoints)
    : host_(std::move(host)), endpoints_(std::move(endpoints)), get_link_(executor), post_link_(executor) {}

asio::awaitable<void> PollingTransport::open_get_connection() { co_await open(get_link_); }

asio::awaitable<HttpAnswer> PollingTransport::get(std::string target) {
  co_return co_await request(get_link_, false, std::move(target), {});
}

asio::awaitable<HttpAnswer> PollingTransport::post(std::string target, std::string body) {
  co_return co_await request(post_link_, true, std::move(target), std::move(body));
}

asio::awaitable<HttpAnswer> PollingTransport::request(Link& link, bool post, std::string target, std::string body) {
  const bool reused = link.used;
  if (!link.open) co_await open(link);
  try {
    co_return co_await exchange(link, post, target, body);
  } catch (const boost::system::system_error& error) {
    // A server closes a kept connection that stays idle (Node's after 5 s): a request that
    // met such a close was never read, and goes again on a new connection.
    const bool closed_by_server = error.code() == http::error::end_of_stream || error.code() == asio::error::eof ||
                                  error.code() == asio::error::connection_reset ||
                                  error.code() == asio::error::broken_pipe;
    if (!reused || !closed_by_server) throw;
  }
  shut(link);
  co_await open(link);
  co_return co_await exchange(link, post, target, body);
}

asio::awaitable<HttpAnswer> PollingTransport::exchange(Link& link, bool post, const std::string& target,
                                                       const std::string& body) {
  http::request<http::string_body> request{post ? http::verb::post : http::verb::get, target, HTTP_VERSION};
  request.set(http::field::host, host_);
  request.set(http::field::accept, "*/*");
  if (post) {
    request.set(http::field::content_type, "text/plain;charset=UTF-8");
    request.body() = body;
  }
  request.prepare_payload();
  try {
    co_await http::async_write(link.stream, request, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    co_await http::async_read(link.stream, link.buffer, parser, asio::use_awaitable);
    auto response = parser.release();
    link.used = true;
    if (!response.keep_alive()) shut(link);
    co_return HttpAnswer{response.result_int(), std::string(response.reason()), std::move(response.body())};
  } catch (...) {
    shut(link);
    throw;
  }
}

asio::awaitable<void> PollingTransport::open(Link& link) {
  co_await link.stream.async_connect(endpoints_, asio::use_awaitable);
  // Events are small and must leave when sent, not when the next one fills a segment.
  link.stream.socket().set_option(tcp::no_delay(true));
  link.open = true;
}

void PollingTransport::shut(Link& link) {
  beast::error_code ignored;
  link.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  link.stream.socket().close(ignored);
  link.buffer.clear();
  link.open = false;
  link.used = false;
}

void PollingTransport::close() {
  shut(get_link_);
  shut(post_link_);
}

}  // namespace orvek::driver
