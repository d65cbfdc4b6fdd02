// What the HTTP/1.1 and HTTP/2 session tests share: a gate handlers park at, a count of live
// handler frames, and the routes that exercise faults every session must answer the same way.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.hpp"
#include "http/session.hpp"

namespace ovaro::test_support {

// Handlers park here until the test lets them go; the timers live in the waiting frames, so the
// fake owns no I/O object that could outlive the io_context.
class Gate {
 public:
  boost::asio::awaitable<void> wait() {
    ++entered;
    if (open_) {
      co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    waiters_.push_back(&timer);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::erase(waiters_, &timer);
  }
  void release() {
    open_ = true;
    for (auto* t : waiters_) {
      t->cancel();
    }
  }
  int entered = 0;

 private:
  bool open_ = false;
  std::vector<boost::asio::steady_timer*> waiters_;
};

// Counts the handler frames alive, so a test sees a cancelled handler end.
struct Live {
  explicit Live(int& n) : n_(n) { ++n_; }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() { --n_; }
  int& n_;
};

// The routes of handler faults and of a handler that waits:
//   /status?N    answers status N (outside 100-599 the session must send 500)
//   /empty-read  reads into an empty buffer and answers the error's text (it must be an error)
//   /park        reads the body whole, then waits at `park` twice; a cancelled handler must never
//                enter the second wait
// Nothing for any other path.
inline boost::asio::awaitable<std::optional<http::Response>> fault_route(http::Request& req, Gate& park) {
  const std::string_view path = req.path();
  if (path == "/status") {
    co_return http::status_response(
        static_cast<unsigned>(std::stoul(std::string(req.query().value_or("0")))));
  }
  if (path == "/empty-read") {
    const auto got = co_await req.body->read_some(boost::asio::mutable_buffer());
    co_return http::text_response(200, "text/plain", got ? "no error" : got.error().text);
  }
  if (path == "/park") {
    std::array<char, 4096> buf{};
    for (;;) {
      const auto n = co_await req.body->read_some(boost::asio::buffer(buf));
      if (!n || *n == 0) {
        break;
      }
    }
    co_await park.wait();
    co_await park.wait();
    co_return http::text_response(200, "text/plain", "parked");
  }
  co_return std::nullopt;
}

struct LoopbackRun {
  bool served = false;       // the server side returned
  bool client_done = false;  // the client side ran to its end
};

// A loopback connection in `io`: `serve` gets the accepted socket on a strand of its own, as the
// listener hands sockets over, and `client` the connected one. Runs the loop for at most `budget`;
// an exception on either side ends the test.
inline LoopbackRun run_loopback(
    boost::asio::io_context& io, const std::function<boost::asio::awaitable<void>(http::Socket)>& serve,
    const std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>& client,
    std::chrono::seconds budget) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  LoopbackRun outcome;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  const auto rethrow = [](std::exception_ptr e) {
    if (e) {
      std::rethrow_exception(e);
    }
  };
  const asio::any_io_executor strand = asio::make_strand(io.get_executor());
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        http::Socket socket(strand);
        co_await acceptor.async_accept(socket, asio::use_awaitable);
        co_await serve(std::move(socket));
        outcome.served = true;
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(endpoint, asio::use_awaitable);
        co_await client(std::move(socket));
        outcome.client_done = true;
      },
      rethrow);
  io.restart();
  io.run_for(budget);
  return outcome;
}

}  // namespace ovaro::test_support
