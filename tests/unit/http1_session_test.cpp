#include "http/http1_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/service.hpp"
#include "session_test_support.hpp"

namespace ovaro::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct HeadCase {
  std::string_view name;
  std::string_view head;  // a request head, without its final empty line
  std::optional<unsigned> refusal;
  std::optional<std::string> target{};
  std::optional<std::string> host{};
  bool close_after = false;
};

// The framing rules of the head, on heads as the parser gives them.
TEST(Http1RequestHead, FramingTable) {
  const HeadCase cases[] = {
      {.name = "plain", .head = "GET /health HTTP/1.1\r\nHost: x", .refusal = std::nullopt},
      {.name = "NoHost", .head = "GET /health HTTP/1.1", .refusal = 400},
      {.name = "TwoHosts", .head = "GET /health HTTP/1.1\r\nHost: x\r\nHost: y", .refusal = 400},
      {.name = "Http10WithoutHost", .head = "GET /health HTTP/1.0", .refusal = std::nullopt},
      {.name = "Http10TwoHosts", .head = "GET /health HTTP/1.0\r\nHost: x\r\nHost: y", .refusal = 400},
      {.name = "Chunked",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked",
       .refusal = std::nullopt},
      {.name = "ChunkedAnyCase",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChUnKeD",
       .refusal = std::nullopt},
      {.name = "Gzip", .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", .refusal = 400},
      {.name = "Identity",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity",
       .refusal = 400},
      {.name = "ChunkedThenIdentity",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity",
       .refusal = 400},
      {.name = "XChunked",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked",
       .refusal = 400},
      {.name = "GzipWithLength",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3",
       .refusal = 400},
      {.name = "ChunkedTwiceInOneField",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked",
       .refusal = 400},
      {.name = "EmptyCoding", .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ", .refusal = 400},
      {.name = "GzipUnderChunked",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked",
       .refusal = 501},
      {.name = "GzipUnderChunkedInTwoFields",
       .head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       .refusal = 501},
      {.name = "Http10Chunked",
       .head = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked",
       .refusal = std::nullopt,
       .close_after = true},
      {.name = "AbsoluteForm",
       .head = "GET http://example.test:8080/health?x=1 HTTP/1.1\r\nHost: other",
       .refusal = std::nullopt,
       .target = "/health?x=1",
       .host = "example.test:8080"},
      {.name = "AbsoluteFormWithoutPath",
       .head = "GET http://example.test HTTP/1.1\r\nHost: example.test",
       .refusal = std::nullopt,
       .target = "/",
       .host = "example.test"},
      {.name = "AbsoluteFormWithEmptyPort",
       .head = "GET http://example.test:/health HTTP/1.1\r\nHost: example.test",
       .refusal = std::nullopt,
       .target = "/health",
       .host = "example.test:"},
      // A port is digits only: what follows them is no path.
      {.name = "AbsoluteFormPortWithLetters",
       .head = "GET http://h.example:80x/health HTTP/1.1\r\nHost: h.example",
       .refusal = 400},
      {.name = "AbsoluteFormPortOnlyLetters",
       .head = "GET http://h.example:x/health HTTP/1.1\r\nHost: h.example",
       .refusal = 400},
      {.name = "AbsoluteFormPortRunningIntoTheEnd",
       .head = "GET http://h.example:8080x HTTP/1.1\r\nHost: h.example",
       .refusal = 400},
      {.name = "OptionsAsterisk", .head = "OPTIONS * HTTP/1.1\r\nHost: x", .refusal = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bhttp::request_parser<bhttp::string_body, util::ReusingAllocator<char>> parser;
    boost::system::error_code ec;
    const std::string text = std::string(c.head) + "\r\n\r\n";
    parser.put(asio::buffer(text), ec);
    ASSERT_TRUE(parser.is_header_done()) << ec.message();
    const RequestHead got = check_request_head(parser.get().base(), parser.chunked());
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.close_after, c.close_after);
  }
}

using test_support::Gate;
using test_support::Live;

class FakeService final : public Service {
 public:
  asio::awaitable<Response> handle(Request& req) override {
    const Live live(live_handlers);
    const std::string_view path = req.path();
    if (path == "/hello") {
      co_return text_response(200, "text/plain", "hello");
    }
    if (auto answered = co_await test_support::fault_route(req, park)) {
      co_return std::move(*answered);
    }
    if (path == "/sleep") {
      // Waits on something of its own, as a handler waiting on storage does, then answers.
      asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
      co_await pause.async_wait(kAsTuple);
      co_return text_response(200, "text/plain", "slept");
    }
    if (path == "/throw") {
      throw 42;  // not even a std::exception
    }
    co_return status_response(404);
  }

  Gate park;
  int live_handlers = 0;
};

// serve_connection on a real loopback connection, on a strand as the listener gives it, with a
// raw client socket in the same io_context.
class Http1SessionTest : public ::testing::Test {
 protected:
  using Scenario = std::function<asio::awaitable<void>(tcp::socket&)>;

  // `already_read` given: serve_http1 is called directly with it, as if the detection had read it.
  void run(const Scenario& scenario, std::optional<std::string> already_read = std::nullopt) {
    const auto outcome = test_support::run_loopback(
        io_,
        [&](Socket socket) -> asio::awaitable<void> {
          if (already_read) {
            co_await serve_http1(std::move(socket), *already_read, service_);
          } else {
            co_await serve_connection(std::move(socket), service_);
          }
        },
        [&](tcp::socket socket) -> asio::awaitable<void> {
          co_await scenario(socket);
          socket.close();
        },
        10s);
    EXPECT_TRUE(outcome.client_done);
    EXPECT_TRUE(outcome.served) << "the session did not return after the client left";
  }

  // Waits, while the loop runs, until `done` holds; false when the budget ran out.
  asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds budget = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return false;
      }
      asio::steady_timer tick(io_, 2ms);
      co_await tick.async_wait(kAsTuple);
    }
    co_return true;
  }

  // Reads until the server closes, or `budget` passes.
  asio::awaitable<std::string> read_all(tcp::socket& socket, std::chrono::milliseconds budget = 3s) {
    std::string all;
    std::array<char, 4096> buf{};
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer tick(io_, 5ms);
      auto r = co_await (socket.async_read_some(asio::buffer(buf), kAsTuple) || tick.async_wait(kAsTuple));
      if (r.index() == 0) {
        const auto [ec, n] = std::get<0>(r);
        if (ec) {
          break;
        }
        all.append(buf.data(), n);
      }
    }
    co_return all;
  }

  FakeService service_;
  asio::io_context io_;  // last: its pending frames go before the fake they point into
};

TEST_F(Http1SessionTest, HandlerFaultsAreAnsweredSoundly) {
  struct Case {
    std::string_view name;
    std::string_view request;
    std::string_view want_start;
    std::string_view want_body;
  };
  const Case cases[] = {
      // An empty buffer can never be filled: an error, not 0 (the end) and not a spin.
      {"EmptyReadBufferIsAnError",
       "POST /empty-read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n", "read into an empty buffer"},
      {"StatusAboveRange", "GET /status?1000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n", ""},
      {"StatusBelowRange", "GET /status?42 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n", ""},
      {"RegisteredPhrase", "GET /status?423 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 423 Locked\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](tcp::socket& socket) -> asio::awaitable<void> {
      co_await asio::async_write(socket, asio::buffer(c.request), asio::use_awaitable);
      const std::string reply = co_await read_all(socket);
      EXPECT_TRUE(reply.starts_with(c.want_start)) << reply;
      EXPECT_TRUE(reply.ends_with(c.want_body)) << reply;
    });
  }
}

// The listener may hand over an empty first read; the session must take it as nothing read.
TEST_F(Http1SessionTest, EmptyFirstReadIsNothingRead) {
  run(
      [&](tcp::socket& socket) -> asio::awaitable<void> {
        co_await asio::async_write(socket,
                                   asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")),
                                   asio::use_awaitable);
        const std::string reply = co_await read_all(socket, 300ms);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_TRUE(reply.ends_with("hello"));
      },
      std::string());
}

// A client that closes while its handler waits, its body read whole, cancels the handler: the
// wait ends, the next one is never entered, and the session returns.
TEST_F(Http1SessionTest, ClientClosingCancelsItsHandler) {
  struct Case {
    std::string_view name;
    std::string_view request;
  };
  const Case cases[] = {
      {"NoBody", "GET /park HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"BodyReadWhole", "POST /park HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"ChunkedBodyReadWhole",
       "POST /park HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.park.entered = 0;
    run([&](tcp::socket& socket) -> asio::awaitable<void> {
      co_await asio::async_write(socket, asio::buffer(c.request), asio::use_awaitable);
      EXPECT_TRUE(co_await until([&] { return service_.park.entered == 1; }));
      socket.close();
      EXPECT_TRUE(co_await until([&] { return service_.live_handlers == 0; }));
    });
    EXPECT_EQ(service_.park.entered, 1);
  }
}

// Bytes of a pipelined request that arrive while a handler waits are kept for it: the client has
// not gone, and both requests are answered in order.
TEST_F(Http1SessionTest, PipelinedRequestDuringAWaitIsKept) {
  run([&](tcp::socket& socket) -> asio::awaitable<void> {
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("GET /park HTTP/1.1\r\nHost: x\r\n\r\n")), asio::use_awaitable);
    EXPECT_TRUE(co_await until([&] { return service_.park.entered == 1; }));
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
        asio::use_awaitable);
    asio::steady_timer pause(io_, 50ms);  // the watch reads the pipelined bytes meanwhile
    co_await pause.async_wait(kAsTuple);
    service_.park.release();
    const std::string reply = co_await read_all(socket);
    EXPECT_NE(reply.find("parked"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("hello")) << reply;
  });
}

// The watch of one request ends with it: a wait of the last request's watch that completes late
// does not cancel the next request's handler.
TEST_F(Http1SessionTest, WatchOfOneRequestDoesNotCancelTheNext) {
  run([&](tcp::socket& socket) -> asio::awaitable<void> {
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("GET /park HTTP/1.1\r\nHost: x\r\n\r\n")), asio::use_awaitable);
    EXPECT_TRUE(co_await until([&] { return service_.park.entered == 1; }));
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("GET /sleep HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
        asio::use_awaitable);
    asio::steady_timer pause(io_, 50ms);  // the watch reads the second request meanwhile
    co_await pause.async_wait(kAsTuple);
    service_.park.release();
    const std::string reply = co_await read_all(socket);
    EXPECT_NE(reply.find("parked"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("slept")) << reply;
  });
}

// Whatever a session throws stays in its connection task.
TEST_F(Http1SessionTest, ConnectionTaskCatchesEveryException) {
  run([&](tcp::socket& socket) -> asio::awaitable<void> {
    co_await asio::async_write(socket,
                               asio::buffer(std::string_view("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n")),
                               asio::use_awaitable);
    co_await read_all(socket, 200ms);
  });
}

}  // namespace
}  // namespace ovaro::http
