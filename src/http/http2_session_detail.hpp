// The tunables of the HTTP/2 session: flow-control windows and per-stream buffers. Production uses
// the defaults through `serve_http2`; tests shrink the windows so that a leak shows in a few frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/session.hpp"

namespace ovaro::http {

struct Http2Settings {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t max_concurrent_streams = 256;
  // Upload bytes a stream may have in flight or queued for its handler (SETTINGS_INITIAL_WINDOW_SIZE):
  // the memory one upload can hold, whatever its size.
  std::uint32_t stream_window = 256 * 1024;
  // Upload bytes all streams together may have in flight; SETTINGS cannot raise it (RFC 9113 §6.9.2),
  // so it is opened with a WINDOW_UPDATE on stream 0.
  std::uint32_t connection_window = 16 * 1024 * 1024;
  // Streamed response bytes a stream queues before its producer is paused.
  std::size_t output_bound = 256 * 1024;
  // Largest request header section, counted as in RFC 9113 §6.5.2 (name + value + 32 per field).
  std::uint32_t max_header_list = 64 * 1024;
};

// `serve_http2` with explicit settings.
boost::asio::awaitable<void> serve_http2(Socket socket, std::string already_read, Service& service,
                                         Http2Settings settings);

}  // namespace ovaro::http
