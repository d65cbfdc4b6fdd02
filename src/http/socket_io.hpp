// Socket reads and writes shared by both protocol sessions. An idle connection holds no buffer of
// its own: it waits for readability, then reads into its loop thread's buffer, which is emptied
// before the thread runs anything else. Writes go straight into the socket and use the event loop
// only for what did not fit.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

#include "http/session.hpp"

namespace ovaro::http {

// How much is asked of the socket in one read.
inline constexpr std::size_t kSocketRead = 64 * 1024;

// The calling thread's read buffer of kSocketRead bytes. Its contents last only until the caller
// next suspends: use them, or copy out what must outlive the next co_await.
[[nodiscard]] boost::asio::mutable_buffer thread_read_buffer();

// The calling thread's scratch text, for gathering output that is written before the caller next
// suspends. Empty on return.
[[nodiscard]] std::string& thread_scratch();

// Reads what the socket holds now into the buffer that `prepare` gives, waiting for readability
// first when nothing is there. `idle` runs just before such a wait, so that an idle connection can
// give its buffers back; `prepare` is asked again after it. End of stream comes back as
// asio::error::eof.
template <typename Prepare, typename Idle>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some_when_ready(
    Socket& socket, Prepare prepare, Idle idle) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(prepare(), ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      co_return std::pair{ec, n};
    }
    idle();
    // Waiting holds no buffer: readiness first, the read after it.
    auto [wec] =
        co_await socket.async_wait(Socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) {
      co_return std::pair{wec, std::size_t{0}};
    }
  }
}

// As above, into the calling thread's read buffer; the bytes last until the caller next suspends.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some_into_thread_buffer(
    Socket& socket) {
  return read_some_when_ready(
      socket, [] { return thread_read_buffer(); }, [] {});
}

// Writes all of `bufs`: first straight into the socket, then through the event loop for what did
// not fit. The buffers must stay valid until it returns.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(Socket& socket, const Buffers& bufs) {
  boost::system::error_code ec;
  const std::size_t total = boost::asio::buffer_size(bufs);
  const std::size_t n = socket.write_some(bufs, ec);
  if (!ec && n == total) {
    co_return ec;
  }
  if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
    co_return ec;
  }
  boost::beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(n);
  auto [wec, written] =
      co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return wec;
}

}  // namespace ovaro::http
