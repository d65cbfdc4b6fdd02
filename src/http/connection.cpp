// The connection task: decides the protocol from the first bytes (the HTTP/2 client preface, or
// anything else for HTTP/1.1) and hands the socket, with what was read, to that session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/session.hpp"

namespace ovaro::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Detected { Http1, Http2, NeedMore };

// Decided at the first byte that differs from the preface: a whole HTTP/1.0 request can be
// shorter than the preface.
Detected detect(std::string_view bytes) {
  const auto n = std::min(bytes.size(), kPreface.size());
  if (bytes.substr(0, n) != kPreface.substr(0, n)) {
    return Detected::Http1;
  }
  return n == kPreface.size() ? Detected::Http2 : Detected::NeedMore;
}

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, Service& service) {
  std::string first;
  first.reserve(4096);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;  // closed before a request: nothing to answer, nothing to log
    }
    first.append(buf, n);
    switch (detect(first)) {
      case Detected::Http1:
        co_await serve_http1(std::move(socket), std::move(first), service);
        co_return;
      case Detected::Http2:
        co_await serve_http2(std::move(socket), std::move(first), service);
        co_return;
      case Detected::NeedMore:
        break;
    }
  }
}

}  // namespace ovaro::http
