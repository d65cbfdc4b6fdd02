// The connection task: decides the protocol from the first bytes (the HTTP/2 client preface, or
// anything else for HTTP/1.1) and hands the socket, with what was read, to that session. It is the
// last line against a bug: whatever a session throws is logged here and ends only this connection.
#include <exception>

#include "http/service.hpp"
#include "http/session.hpp"
#include "http/socket_io.hpp"
#include "log/log.hpp"

namespace ovaro::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServerTarget = "http::server";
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
  std::exception_ptr failure;
  try {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    // Answers go out as they are written: a pipelined client waiting on the second of two small
    // answers would otherwise wait for its own delayed acknowledgement of the first.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    std::string first;
    Detected detected = Detected::NeedMore;
    {
      SocketReader reader(socket);
      while (detected == Detected::NeedMore) {
        // Until the client speaks, the connection holds no buffer: the bytes land in the thread's.
        auto [rec, n] = co_await reader.read_some_into_thread_buffer();
        if (rec || n == 0) {
          break;  // closed before a request: nothing to answer, nothing to log
        }
        first.append(static_cast<const char*>(thread_read_buffer().data()), n);
        detected = detect(first);
      }
    }
    if (detected == Detected::Http1) {
      co_await serve_http1(std::move(socket), std::move(first), service);
    } else if (detected == Detected::Http2) {
      co_await serve_http2(std::move(socket), std::move(first), service);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LOG_ERROR(kServerTarget, "connection task failed", log::display("error", exception_text(failure)));
  }
}

}  // namespace ovaro::http
