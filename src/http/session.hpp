// The per-connection protocol sessions. A connection task reads the first bytes, decides between
// HTTP/2 prior knowledge and HTTP/1.1, and hands the socket with the bytes already read to one of
// these. Both run on the socket's executor and return when the connection ends.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/service.hpp"

namespace ovaro::http {

// A connection's socket. Its executor must run one handler at a time (a strand, or an event loop
// run by one thread, which is what the listener gives): a connection's work is never concurrent.
using Socket = boost::asio::ip::tcp::socket;

// Largest body that the whole-body readers take (form and JSON); streamed routes have no limit here.
inline constexpr std::size_t kReaderBodyLimit = 2'097'152;

// HTTP/1.1 (and 1.0): persistent connections, pipelined requests answered in order, chunked
// bodies, "Expect: 100-continue".
boost::asio::awaitable<void> serve_http1(Socket socket, std::string already_read, Service& service);

// HTTP/2 without TLS by prior knowledge; `already_read` starts with the connection preface. Awaited
// on the socket's executor, as the connection task is: every nghttp2 call runs there.
boost::asio::awaitable<void> serve_http2(Socket socket, std::string already_read, Service& service);

// Reads the first bytes and serves the connection with the protocol they announce.
boost::asio::awaitable<void> serve_connection(Socket socket, Service& service);

}  // namespace ovaro::http
