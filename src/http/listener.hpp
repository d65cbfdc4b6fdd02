// The one listening socket of the process (bound with retries) and the accept loop that starts a
// task per connection.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config.hpp"
#include "http/service.hpp"

namespace ovaro::http {

// Opens, binds and listens on `addr`: up to five bind attempts, 2 seconds apart, with the log
// lines of each step. The error is the system's error of the step that failed.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::error_code> bind_listener(
    boost::asio::io_context& ioc, const SocketAddress& addr);

// Accepts connections for the rest of the process's life; each connection runs on the executor
// that `next_executor` gives. Returns only when accepting can no longer go on.
void serve(boost::asio::io_context& accept_ioc, boost::asio::ip::tcp::acceptor& acceptor, Service& service,
           std::function<boost::asio::any_io_executor()> next_executor);

}  // namespace ovaro::http
