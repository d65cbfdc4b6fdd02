// A loopback HTTP/1.1 server on its own thread, scripted per request, for the tests of the
// outgoing client and of the storage client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "client/http_client.hpp"

namespace ovaro::test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using client::HeaderList;
using namespace std::chrono_literals;

// Completion token that makes each co_await return the error code with the results as a tuple
// instead of throwing, so every step can test ec and end the session quietly.
inline constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// What the test server received, one entry per complete request.
struct Seen {
  // One-based number of the accepted connection, taken from the counter in accept_loop; requests
  // on one kept-alive connection share it.
  int connection = 0;
  std::string method;
  std::string target;
  HeaderList fields;  // names lower-case, in arrival order
  std::string body;
};

// How the test server answers a request.
struct Action {
  // Hold: replies once `release()` is called. Endless: a chunked reply that never ends. Trickle:
  // the head at once, then the body one byte every `trickle_every`.
  enum class Kind { Reply, Drop, Stall, Garbage, Hold, Endless, Trickle } kind = Kind::Reply;
  unsigned status = 200;
  std::string body;
  std::string extra_fields;  // whole lines, each ending in CRLF
  std::string version = "HTTP/1.1";
  bool close_after = false;                    // the server closes the connection after the reply
  // When set, the reply states this Content-Length while a.body is still what is sent, so a test
  // can send a body shorter or longer than announced.
  std::optional<std::size_t> declared_length;  // a Content-Length other than the body's size
  std::chrono::milliseconds trickle_every = 100ms;
};

// Builds a plain Reply with the given status, body and extra header lines; version, close_after
// and the other fields keep their defaults.
inline Action reply(unsigned status, std::string body = {}, std::string extra = {}) {
  Action a;
  a.status = status;
  a.body = std::move(body);
  a.extra_fields = std::move(extra);
  return a;
}

inline Action act(Action::Kind kind) {
  Action a;
  a.kind = kind;
  return a;
}

// A loopback HTTP/1.1 server on its own thread, scripted per request.
class TestServer {
 public:
  using Script = std::function<Action(const Seen&)>;

  // Binding to port 0 lets the system pick a free loopback port, which port() reads back. The
  // accept loop is queued on ioc_ before the thread calls run(), so run() has work and does not
  // return at once. A TLS context is borrowed, not owned, and must outlive the server.
  explicit TestServer(Script script, ssl::context* tls = nullptr)
      : script_(std::move(script)), tls_(tls), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    net::co_spawn(ioc_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even while Stall, Hold or Endless sessions are still waiting, so the
  // join cannot hang on them.
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy taken under the lock, because the server thread appends to seen_ while a test
  // may read it.
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  int connections() const { return connections_; }
  int closed() const { return closed_; }
  // Lets every held request be answered.
  void release() {
    // Cancelling is posted to the server thread, which alone touches holds_. Each cancelled wait
    // ends with an error and falls through to the ordinary reply. A request that reaches Hold
    // after this call is not released.
    net::post(ioc_, [this] {
      for (auto* t : holds_) {
        t->cancel();
      }
    });
  }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      // Any accept error ends the loop, so no further connections are served.
      auto [ec, sock] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) {
        co_return;
      }
      // Counted before the session is spawned, so ids start at 1 and follow accept order.
      const int id = ++connections_;
      if (tls_ != nullptr) {
        net::co_spawn(ioc_, tls_session(std::move(sock), id), net::detached);
      } else {
        net::co_spawn(ioc_, plain_session(std::move(sock), id), net::detached);
      }
    }
  }

  net::awaitable<void> plain_session(tcp::socket sock, int id) { co_await session(sock, id); }

  net::awaitable<void> tls_session(tcp::socket sock, int id) {
    beast::ssl_stream<tcp::socket> s(std::move(sock), *tls_);
    // A failed handshake ends the connection before any request is read or recorded.
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kUseTuple);
    if (!ec) {
      co_await session(s, id);
    }
  }

  // Serves requests one after another on one connection. The buffer is shared so that bytes read
  // past one request stay for the next, and a fresh parser is made per request because a parser
  // handles a single message.
  template <typename Stream>
  net::awaitable<void> session(Stream& s, int id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Removes the parser's default body size limit so that tests can send large bodies.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(s, buffer, parser, kUseTuple);
      if (ec) {
        co_return;
      }
      // Stored before the script runs, so seen() lists the request even when its action drops or
      // stalls the connection.
      Seen seen{id,
                std::string(parser.get().method_string()),
                std::string(parser.get().target()),
                {},
                parser.get().body()};
      for (const auto& f : parser.get()) {
        std::string name(f.name_string());
        // Lower-cases through unsigned char, which keeps std::tolower defined for bytes above 127.
        for (auto& c : name) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        seen.fields.emplace_back(std::move(name), std::string(f.value()));
      }
      {
        std::lock_guard lock(m_);
        seen_.push_back(seen);
      }
      // The script runs on the server thread, so whatever it captures is shared with the test
      // thread.
      const Action a = script_(seen);
      switch (a.kind) {
        // Returning destroys the socket, so the client sees the connection close with no reply at
        // all.
        case Action::Kind::Drop:
          co_return;
        case Action::Kind::Stall: {
          // Keeps the connection open without answering, for client timeout tests; the
          // destructor's stop ends the wait sooner.
          net::steady_timer never(s.get_executor(), 1h);
          co_await never.async_wait(kUseTuple);
          co_return;
        }
        case Action::Kind::Garbage:
          // Sends a head that is no valid status line, then closes.
          co_await net::async_write(s, net::buffer(std::string_view("NOT HTTP AT ALL\r\n\r\n")), kUseTuple);
          co_return;
        case Action::Kind::Endless: {
          const std::string head =
              fmt::format("HTTP/1.1 {} OK\r\nTransfer-Encoding: chunked\r\n\r\n", a.status);
          auto [hec, hn] = co_await net::async_write(s, net::buffer(head), kUseTuple);
          // Each chunk holds 65536 bytes, and {:x} writes that size in hex as chunked encoding
          // requires, giving "10000".
          const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'x'));
          // Chunks go out until a write fails, for example when the client closes; the final
          // zero-size chunk is never sent.
          for (beast::error_code ec = hec; !ec;) {
            std::tie(ec, std::ignore) = co_await net::async_write(s, net::buffer(chunk), kUseTuple);
          }
          co_return;
        }
        case Action::Kind::Trickle: {
          const std::string head =
              fmt::format("HTTP/1.1 {} OK\r\nContent-Length: {}\r\n\r\n", a.status, a.body.size());
          auto [hec, hn] = co_await net::async_write(s, net::buffer(head), kUseTuple);
          net::steady_timer pause(s.get_executor());
          // Each byte waits trickle_every first, so a three-byte body at 100 ms takes about 300
          // ms; a failed write stops the loop.
          for (std::size_t i = 0; !hec && i < a.body.size(); ++i) {
            pause.expires_after(a.trickle_every);
            co_await pause.async_wait(kUseTuple);
            std::tie(hec, std::ignore) = co_await net::async_write(s, net::buffer(&a.body[i], 1), kUseTuple);
          }
          co_return;
        }
        case Action::Kind::Hold: {
          // A timer set to the largest time point only wakes when release() cancels it. Its
          // address sits in holds_ only while the wait is pending and is removed before the timer
          // leaves scope.
          net::steady_timer hold(s.get_executor(), net::steady_timer::time_point::max());
          holds_.push_back(&hold);
          co_await hold.async_wait(kUseTuple);
          std::erase(holds_, &hold);
          // Breaks to the common reply below rather than returning, so a released request is
          // answered like a Reply.
          break;
        }
        case Action::Kind::Reply:
          break;
      }
      // The reason phrase is fixed, and extra_fields are placed before the blank line that ends
      // the head. For example, reply(404, "no") sends "HTTP/1.1 404 Whatever\r\nContent-Length:
      // 2\r\n\r\nno".
      const std::string out =
          fmt::format("{} {} Whatever\r\nContent-Length: {}\r\n{}\r\n{}", a.version, a.status,
                      a.declared_length.value_or(a.body.size()), a.extra_fields, a.body);
      auto [wec, wn] = co_await net::async_write(s, net::buffer(out), kUseTuple);
      if (wec) {
        co_return;
      }
      // Closes only the TCP socket, with no TLS shutdown, and counts it in closed_; without
      // close_after the loop waits for the next request on this connection.
      if (a.close_after) {
        beast::error_code ignored;
        beast::get_lowest_layer(s).close(ignored);
        ++closed_;
        co_return;
      }
    }
  }

  Script script_;
  ssl::context* tls_;
  // Declared before acceptor_, so it is built first; the acceptor is constructed from it in the
  // initializer list.
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::vector<net::steady_timer*> holds_;  // touched on the server's thread only
};

}  // namespace ovaro::test_support
