#include "http/socket_io.hpp"

#include <memory>

namespace ovaro::http {

namespace asio = boost::asio;

namespace {

// Output gathered for one write is at most this large before it goes out.
constexpr std::size_t kScratchReserve = 96 * 1024;

}  // namespace

asio::mutable_buffer thread_read_buffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) {
    buffer = std::make_unique_for_overwrite<char[]>(kSocketRead);
  }
  return asio::buffer(buffer.get(), kSocketRead);
}

std::string& thread_scratch() {
  thread_local std::string scratch;
  if (scratch.capacity() < kScratchReserve) {
    scratch.reserve(kScratchReserve);
  }
  scratch.clear();
  return scratch;
}

asio::awaitable<boost::system::error_code> wait_readable(Socket& socket) {
  auto [ec] = co_await socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> write_from_scratch(Socket& socket, std::string_view bytes,
                                                              std::string& backlog) {
  boost::system::error_code ec;
  const std::size_t n = socket.write_some(asio::buffer(bytes), ec);
  if (!ec && n == bytes.size()) {
    co_return ec;
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    co_return ec;
  }
  backlog.assign(bytes.substr(n));
  auto [wec, written] =
      co_await asio::async_write(socket, asio::buffer(backlog), asio::as_tuple(asio::use_awaitable));
  backlog = std::string();
  co_return wec;
}

}  // namespace ovaro::http
