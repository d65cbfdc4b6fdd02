// HTTP/1.1 on Boost.Beast: strict framing, persistent connections, pipelined requests answered in
// order, bodies streamed to the handler on demand (chunked or with a length), "Expect:
// 100-continue", and responses written from bytes or a chunk producer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "http/session.hpp"
#include "util/ascii.hpp"

namespace ovaro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Large enough for the longest share-link address with its query and the usual browser headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// How much of an unread request body is read and dropped before the connection is closed.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

// How much is asked of the socket in one read.
constexpr std::size_t kSocketRead = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// One read from the socket. Asio tries the read at once and waits for readiness only when
// nothing is there.
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_from_socket(Socket& socket,
                                                                            asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket.async_read_some(buf, kTuple);
  co_return std::pair{ec, n};
}

// Writes all of `bufs`: first straight into the socket, then through the event loop for what did
// not fit.
template <class Buffers>
asio::awaitable<beast::error_code> write_all(Socket& socket, const Buffers& bufs) {
  beast::error_code ec;
  const std::size_t total = asio::buffer_size(bufs);
  const std::size_t n = socket.write_some(bufs, ec);
  if (!ec && n == total) {
    co_return ec;
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    co_return ec;
  }
  beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(n);
  auto [wec, written] = co_await asio::async_write(socket, rest, kTuple);
  co_return wec;
}

// Feeds the parser from `buffer`, reading from the socket when it needs more, until the request
// head is complete. end_of_stream when the client closed before sending anything.
asio::awaitable<beast::error_code> read_head(Socket& socket, beast::flat_buffer& buffer, Parser& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (parser.is_header_done()) {
        co_return beast::error_code{};
      }
      if (ec && ec != bhttp::error::need_more) {
        co_return ec;
      }
    }
    auto [ec, n] = co_await read_from_socket(socket, buffer.prepare(kSocketRead));
    if (ec) {
      co_return parser.got_some() || buffer.size() > 0 ? beast::error_code(bhttp::error::partial_message)
                                                       : beast::error_code(bhttp::error::end_of_stream);
    }
    if (n == 0) {
      co_return bhttp::error::end_of_stream;
    }
    buffer.commit(n);
  }
}

// The request body read from the connection only when the handler asks for it.
class Http1Body final : public BodySource {
 public:
  Http1Body(Socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expect_continue, Version version)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        version_(version) {}

  asio::awaitable<std::expected<std::size_t, BodyError>> read_some(asio::mutable_buffer buf) override {
    if (parser_.is_done() || failed_) {
      co_return failed_ ? std::expected<std::size_t, BodyError>(std::unexpected(BodyError{error_})) : 0;
    }
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = co_await write_all(socket_, asio::buffer(kContinue))) {
        co_return fail(ec);
      }
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        const std::size_t got = buf.size() - body.size;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          co_return fail(ec);
        }
        if (got > 0) {
          co_return got;
        }
        if (used > 0 && !ec) {
          continue;  // a chunk header or the end of the body was taken
        }
        if (ec == bhttp::error::need_buffer || parser_.is_done()) {
          continue;
        }
      }
      auto [ec, n] = co_await read_from_socket(socket_, buffer_.prepare(kSocketRead));
      if (ec || n == 0) {
        co_return fail(bhttp::error::partial_message);
      }
      buffer_.commit(n);
    }
    co_return 0;
  }

  [[nodiscard]] std::optional<std::uint64_t> length_hint() const override {
    if (auto len = parser_.content_length()) {
      return *len;
    }
    return std::nullopt;
  }

  [[nodiscard]] bool finished() const { return parser_.is_done() && !failed_; }
  [[nodiscard]] bool broken() const { return failed_; }
  [[nodiscard]] bool continue_pending() const { return expect_continue_; }

 private:
  std::unexpected<BodyError> fail(beast::error_code ec) {
    failed_ = true;
    error_ = ec == bhttp::error::partial_message || ec == asio::error::eof
                 ? "connection closed before the body ended"
                 : ec.message();
    return std::unexpected(BodyError{error_});
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  Version version_;
  bool failed_ = false;
  std::string error_;
};

bool is_hop_by_hop(std::string_view name) {
  return util::ascii_iequals(name, "connection") || util::ascii_iequals(name, "keep-alive") ||
         util::ascii_iequals(name, "transfer-encoding") || util::ascii_iequals(name, "content-length") ||
         util::ascii_iequals(name, "upgrade") || util::ascii_iequals(name, "proxy-connection");
}

bool status_has_no_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

// The status line and header block of a response.
void response_head(std::string& out, const Response& r, Version version, bool close, bool chunked,
                   std::optional<std::size_t> length) {
  out.clear();
  out += version == Version::Http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{} {}\r\n", r.status, reason_phrase(r.status));
  bool has_length = false;
  for (const auto& [name, value] : r.headers.fields()) {
    if (name == "content-length" && !r.streamed()) {
      has_length = true;  // a handler's own length (HEAD answers may carry one)
    } else if (is_hop_by_hop(name)) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!status_has_no_body(r.status) && !has_length) {
    if (length) {
      fmt::format_to(std::back_inserter(out), "content-length: {}\r\n", *length);
    } else if (chunked) {
      out += "transfer-encoding: chunked\r\n";
    }
  }
  if (close) {
    out += "connection: close\r\n";
  } else if (version == Version::Http10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Writes a bare error answer to a request that could not be parsed.
asio::awaitable<void> refuse(Socket& socket, unsigned status) {
  const std::string text = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                                       status, reason_phrase(status));
  co_await asio::async_write(socket, asio::buffer(text), kTuple);
}

// Sends the response; returns false when the connection broke.
// `head` is the connection's reusable buffer for the status line and header block.
asio::awaitable<bool> write_response(Socket& socket, std::string& head, Response& r, Version version,
                                     bool head_only, bool close) {
  if (!r.streamed()) {
    auto& body = std::get<std::string>(r.body);
    const bool no_body = status_has_no_body(r.status);
    response_head(head, r, version, close, false, no_body ? std::nullopt : std::optional(body.size()));
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                           head_only || no_body ? asio::const_buffer() : asio::buffer(body)};
    co_return !co_await write_all(socket, bufs);
  }
  // HTTP/1.0 has no chunked coding: the end of the body is the end of the connection.
  const bool chunked = version != Version::Http10;
  response_head(head, r, version, close || !chunked, chunked, std::nullopt);
  {
    if (co_await write_all(socket, asio::buffer(head))) {
      co_return false;
    }
  }
  if (head_only || status_has_no_body(r.status)) {
    co_return true;
  }
  auto& producer = *std::get<1>(r.body);
  for (;;) {
    auto chunk = co_await producer.next();
    if (!chunk) {
      co_return false;  // a broken body cannot be ended cleanly: drop the connection
    }
    if (!*chunk) {
      break;
    }
    if ((*chunk)->empty()) {
      continue;
    }
    if (chunked) {
      const std::string size_line = fmt::format("{:x}\r\n", (*chunk)->size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line), asio::buffer(**chunk),
                                             asio::buffer("\r\n", 2)};
      if (co_await write_all(socket, bufs)) {
        co_return false;
      }
    } else {
      if (co_await write_all(socket, asio::buffer(**chunk))) {
        co_return false;
      }
    }
  }
  if (chunked) {
    co_return !co_await write_all(socket, asio::buffer("0\r\n\r\n", 5));
  }
  co_return false;
}

// After answering a request whose body was left unread: stop sending, then read and discard what
// the client still sends for a while, so that closing does not reset the connection before the
// client has read the answer.
asio::awaitable<void> linger(Socket& socket) {
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> sink;
  std::size_t total = 0;
  while (total < kLingerLimit) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) {
      break;
    }
    total += n;
  }
}

}  // namespace

asio::awaitable<void> serve_http1(Socket socket, std::string already_read, Service& service) {
  beast::flat_buffer buffer;
  {
    auto dst = buffer.prepare(already_read.size());
    std::memcpy(dst.data(), already_read.data(), already_read.size());
    buffer.commit(already_read.size());
  }
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  socket.non_blocking(true, peer_ec);

  std::string head_buf;
  head_buf.reserve(512);
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // streamed routes set their own limits; readers enforce 2 MiB
    const auto ec = co_await read_head(socket, buffer, parser);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(socket, 431);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != bhttp::error::partial_message &&
                 ec != asio::error::operation_aborted) {
        co_await refuse(socket, 400);
      }
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? Version::Http10 : Version::Http11;
    for (const auto& f : msg) {
      req.headers.add(f.name_string(), f.value());
    }
    req.peer = peer;
    const auto expect = msg[bhttp::field::expect];
    Http1Body body(socket, buffer, parser, util::ascii_iequals(expect, "100-continue") && !parser.is_done(),
                   req.version);
    req.body = &body;
    const bool keep_alive = msg.keep_alive();
    const bool head_only = req.method == "HEAD";

    Response r = co_await service.handle(req);

    // A body the handler left unread would be parsed as the next request: close instead. A
    // client still waiting for "100 Continue" has sent nothing of it, but cannot know that.
    const bool close = !keep_alive || !body.finished();
    if (!co_await write_response(socket, head_buf, r, req.version, head_only, close)) {
      break;
    }
    if (close) {
      if (!body.finished()) {
        co_await linger(socket);
      }
      break;
    }
  }
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace ovaro::http
