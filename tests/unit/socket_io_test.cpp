#include "http/socket_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ovaro::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  tcp::socket client;
  tcp::socket server;
};

Pair connected(asio::io_context& io, tcp::acceptor& acceptor) {
  Pair p{tcp::socket(io), tcp::socket(io)};
  p.client.connect(acceptor.local_endpoint());
  acceptor.accept(p.server);
  p.server.non_blocking(true);
  return p;
}

std::string thread_bytes(std::size_t n) {
  return {static_cast<const char*>(thread_read_buffer().data()), n};
}

struct HandoverCase {
  const char* name;
  bool other_waiting;  // another connection of the loop waits meanwhile, so the loop's set is watched
  bool client_ends;    // the client closes its side after its last bytes
};

// The protocol detection reads a connection first and hands it to the session's reader. Bytes that
// arrive while the session's handler awaits something else must still reach the session's next read.
TEST(SocketReader, BytesReportedBetweenReadersAreRead) {
  const HandoverCase cases[] = {
      {"Alone", false, false},
      {"OtherWaiting", true, false},
      {"OtherWaitingClientEnds", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Pair a = connected(io, acceptor);
    Pair b = connected(io, acceptor);
    std::string got;
    bool done = false;
    SocketReader* other = nullptr;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          {
            SocketReader detection(a.server);
            asio::steady_timer later(io, 10ms);  // the client speaks only once detection waits
            later.async_wait([&](auto) { asio::write(a.client, asio::buffer("G", 1)); });
            auto [ec, n] = co_await detection.read_some_into_thread_buffer();
            EXPECT_FALSE(ec);
            got += thread_bytes(n);
          }
          SocketReader session(a.server);
          asio::write(a.client, asio::buffer("E", 1));
          auto [ec1, n1] = co_await session.read_some_into_thread_buffer();  // leaves the socket empty
          got += thread_bytes(n1);
          // The handler awaits something else while the client sends more.
          asio::write(a.client, asio::buffer("T", 1));
          if (c.client_ends) {
            a.client.shutdown(tcp::socket::shutdown_send);
          }
          asio::steady_timer handler_work(io, 20ms);
          co_await handler_work.async_wait(asio::use_awaitable);
          auto [ec2, n2] = co_await session.read_some_into_thread_buffer();
          EXPECT_FALSE(ec2) << ec2.message();
          got += thread_bytes(n2);
          if (c.client_ends) {
            auto [ec3, n3] = co_await session.read_some_into_thread_buffer();
            EXPECT_EQ(ec3, asio::error::eof);
            EXPECT_EQ(n3, 0U);
          }
          done = true;
          if (other != nullptr) {
            other->cancel();
          }
        },
        asio::detached);
    if (c.other_waiting) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            SocketReader reader(b.server);
            other = &reader;
            auto [ec, n] = co_await reader.read_some_into_thread_buffer();
            other = nullptr;
            EXPECT_EQ(ec, asio::error::operation_aborted);
          },
          asio::detached);
    }
    io.run_for(3s);
    EXPECT_TRUE(done) << "the session's read never resumed";
    EXPECT_EQ(got, "GET");
  }
}

// Connections that are always readable (each read makes its client send again) must not keep the
// loop from its other work: a task queued meanwhile runs before the next batch of reports.
TEST(SocketReader, BusyConnectionsLeaveTheLoopToOtherWork) {
  constexpr int kConnections = 70;  // more than one batch of reports
  constexpr int kReadsEach = 50;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(std::make_unique<Pair>(connected(io, acceptor)));
  }
  int reads = 0;
  int reads_when_task_ran = -1;
  for (auto& p : pairs) {
    asio::co_spawn(
        io,
        [&, pair = p.get()]() -> asio::awaitable<void> {
          SocketReader reader(pair->server);
          for (int k = 0; k < kReadsEach; ++k) {
            auto [ec, n] = co_await reader.read_some_into_thread_buffer();
            if (ec) {
              co_return;
            }
            if (++reads == 100) {
              asio::post(io, [&] { reads_when_task_ran = reads; });
            }
            asio::write(pair->client, asio::buffer("x", 1));
          }
        },
        asio::detached);
  }
  io.poll();  // every reader waits
  for (auto& p : pairs) {
    asio::write(p->client, asio::buffer("x", 1));
  }
  io.run_for(5s);
  EXPECT_EQ(reads, kConnections * kReadsEach);
  EXPECT_GE(reads_when_task_ran, 100);
  EXPECT_LE(reads_when_task_ran, 100 + 2 * kConnections) << "the queued task waited for the busy connections";
}

}  // namespace
}  // namespace ovaro::http
