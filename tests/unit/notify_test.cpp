/*
 * Tests the hub notice: how its JSON body is built, and how one POST ends against a one-shot local
 * server. post drives the post_hub_notice coroutine to completion on its own io_context and
 * returns its warning, with nullopt meaning the notice was accepted. TinyHub binds a free loopback
 * port before its thread starts, so url() is ready at once. Its thread takes one connection and
 * records the request. It then answers, or holds the socket silent so that the client's timeout is
 * what ends the call.
 */
#include "notify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovaro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A one-request hub: reads the request, keeps it, and answers `reply` (or nothing at all).
struct TinyHub {
  asio::io_context ioc;
  // Port 0 lets the kernel choose a free port. The acceptor is declared after ioc, which it needs,
  // and both are built before the thread starts.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string request;
  std::thread thread;

  explicit TinyHub(std::optional<std::string> reply) {
    thread = std::thread([this, reply] {
      tcp::socket s(ioc);
      acceptor.accept(s);
      boost::system::error_code ec;
      asio::streambuf buf;
      // Errors are absorbed into ec. The request is kept whatever was read, and may hold bytes
      // past the blank line.
      asio::read_until(s, buf, "\r\n\r\n", ec);
      request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      if (reply) {
        asio::write(s, asio::buffer(*reply), ec);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));  // past the hub's limit
      }
    });
  }
  void wait() {
    if (thread.joinable()) {
      thread.join();
    }
  }
  // Joining here matters: destroying a std::thread that is still joinable calls std::terminate.
  ~TinyHub() { wait(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/publish";
  }
};

std::optional<std::string> post(const std::string& url, std::string body) {
  asio::io_context ioc;
  // run returns once the coroutine finishes, and get rethrows anything the coroutine threw.
  auto fut = asio::co_spawn(ioc, post_hub_notice(url, std::move(body)), asio::use_future);
  ioc.run();
  return fut.get();
}

TEST(Notify, BodyIsCompactWithKeysInOrder) {
  EXPECT_EQ(hub_notice_body("org@x.test", "poll", "p1"),
            R"({"account":"org@x.test","kind":"feedbackChanged","payload":{"id":"p1","kind":"poll"}})");
  // The quote in the account is escaped. The byte 0xFF is not valid UTF-8, so it becomes U+FFFD
  // (EF BF BD).
  EXPECT_EQ(hub_notice_body("a\"b", "rsvp", "\xff"),
            "{\"account\":\"a\\\"b\",\"kind\":\"feedbackChanged\",\"payload\":{\"id\":\"\xEF\xBF\xBD\","
            "\"kind\":\"rsvp\"}}");
}

TEST(Notify, OutcomesOfOnePost) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::optional<std::string> warning;  // a prefix
  };
  const Case cases[] = {
      {"accepted_204", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
      {"refused_500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "notify_hub: feedbackChanged returned HTTP 500 Internal Server Error"},
      {"no_answer_within_two_seconds", std::nullopt, "notify_hub: feedbackChanged POST failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHub hub(c.reply);
    const auto started = std::chrono::steady_clock::now();
    const auto warning = post(hub.url(), hub_notice_body("o@x", "poll", "p1"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(warning.has_value(), c.warning.has_value()) << warning.value_or("");
    if (c.warning) {
      EXPECT_TRUE(warning->starts_with(*c.warning)) << *warning;
      // The warning must not reveal the hub's address.
      EXPECT_EQ(warning->find("127.0.0.1"), std::string::npos) << *warning;
    }
    // The silent case must end by the client's own limit, well before the hub's 2600 ms sleep runs
    // out.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    // Joining before reading request makes the thread's write to it visible here.
    hub.wait();
    EXPECT_NE(hub.request.find("POST /publish HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(hub.request.find("Content-Type: application/json\r\n"), std::string::npos);
  }
}

// The hub is plain HTTP: a notice loads no trust roots. Here the roots are a FIFO nobody writes,
// so loading them would hang the notice.
TEST(Notify, PlainHubLoadsNoTrustRoots) {
  // A FIFO left over from an earlier run would make mkfifo fail with EEXIST, so it is removed
  // first.
  const std::string roots = ::testing::TempDir() + "notify_test_roots.fifo";
  ::unlink(roots.c_str());
  ASSERT_EQ(::mkfifo(roots.c_str(), 0600), 0);
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  TinyHub hub("HTTP/1.1 204 No Content\r\n\r\n");
  // The post runs on another thread so that a hang can be noticed after 3 s instead of blocking
  // the test.
  auto sent = std::async(std::launch::async, [&] { return post(hub.url(), "{}"); });
  const bool done = sent.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!done) {
    ::close(::open(roots.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck reader see an empty file
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(done);
  // get also waits for the async task, so a stuck post is released above before this line.
  EXPECT_EQ(sent.get(), std::nullopt);
  ::unlink(roots.c_str());
}

// Closing the probe frees its port, so the connection is refused and the post must report a
// failure.
TEST(Notify, HubNotListening) {
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  const auto warning = post("http://127.0.0.1:" + std::to_string(port) + "/publish", "{}");
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->starts_with("notify_hub: feedbackChanged POST failed: ")) << *warning;
}

}  // namespace
}  // namespace ovaro
