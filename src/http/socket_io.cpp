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

}  // namespace ovaro::http
