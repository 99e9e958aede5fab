// Engine.IO's long-polling transport at the HTTP level: GET requests that the server holds
// until it has packets for the client, and POST requests that carry the client's packets.
// Each kind has its own connection, since a GET may be held while a POST goes out; each
// connection is opened when a request needs it and kept while the server keeps it alive.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace orvek::driver {

struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

class PollingTransport {
 public:
  // `host` is the Host header's value ("host:port"); `endpoints` what it resolved to.
  PollingTransport(boost::asio::any_io_executor executor, std::string host,
                   boost::asio::ip::tcp::resolver::results_type endpoints);

  // Opens the GET connection, so that a caller can tell a server that cannot be reached from
  // one that answers wrongly. Throws boost::system::system_error.
  boost::asio::awaitable<void> open_get_connection();
  // One request and its whole answer. Throws boost::system::system_error when the
  // connection fails (a kept connection that the server had closed meanwhile is opened again
  // once, without that counting as a failure).
  boost::asio::awaitable<HttpAnswer> get(std::string target);
  boost::asio::awaitable<HttpAnswer> post(std::string target, std::string body);

  // Closes both connections: pending requests end with an error.
  void close();

 private:
  struct Link {
    explicit Link(boost::asio::any_io_executor executor) : stream(executor) {}
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    bool open = false;
    bool used = false;  // a request went through since it was opened
  };

  boost::asio::awaitable<HttpAnswer> request(Link& link, bool post, std::string target, std::string body);
  boost::asio::awaitable<HttpAnswer> exchange(Link& link, bool post, const std::string& target,
                                              const std::string& body);
  boost::asio::awaitable<void> open(Link& link);
  static void shut(Link& link);

  std::string host_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;
  Link get_link_;
  Link post_link_;
};

}  // namespace orvek::driver
