#include "client/http_client.hpp"
#include "util/ascii.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace ovaro::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
// Idle connections kept per origin; beyond that the oldest is closed.
constexpr std::size_t kIdlePerOrigin = 32;

ClientError failure(ClientErrorKind kind, std::string text) {
  return ClientError{kind, std::move(text)};
}

ClientError timed_out() {
  return failure(ClientErrorKind::Timeout, "timed out");
}

// An operation of this exchange ends with operation_aborted only when its caller was cancelled:
// the exchange's own deadline is told apart by `Exchange::interrupted`, checked first.
bool is_cancelled(const error_code& ec) {
  return ec == net::error::operation_aborted;
}

ClientError cancelled() {
  return failure(ClientErrorKind::Cancelled, "cancelled");
}

// System messages ("Connection refused") read as the tail of our own texts.
std::string lowered(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

bool is_http_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_version).category();
}

// The peer went away, in any of the ways a socket or a TLS layer reports it.
bool is_closed(const error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

ClientError send_failure(const error_code& ec) {
  if (is_cancelled(ec)) {
    return cancelled();
  }
  if (is_closed(ec)) {
    return failure(ClientErrorKind::Network, "connection closed while sending the request");
  }
  return failure(ClientErrorKind::Network,
                 fmt::format("sending the request failed: {}", lowered(ec.message())));
}

ClientError receive_failure(const error_code& ec) {
  if (is_cancelled(ec)) {
    return cancelled();
  }
  if (ec == http::error::body_limit) {
    return failure(ClientErrorKind::Protocol, "reply body too large");
  }
  if (is_closed(ec)) {
    return failure(ClientErrorKind::Network, "connection closed before the reply ended");
  }
  if (is_http_error(ec)) {
    return failure(ClientErrorKind::Protocol, fmt::format("malformed reply: {}", ec.message()));
  }
  return failure(ClientErrorKind::Network,
                 fmt::format("reading the reply failed: {}", lowered(ec.message())));
}

ClientError handshake_failure(SSL* ssl, const error_code& ec) {
  if (is_cancelled(ec)) {
    return cancelled();
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return failure(ClientErrorKind::Tls,
                   fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
  }
  if (ec.category() == net::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return failure(ClientErrorKind::Tls, "certificate verify failed");
  }
  if (is_closed(ec)) {
    return failure(ClientErrorKind::Tls, "connection closed during the TLS handshake");
  }
  return failure(ClientErrorKind::Tls, fmt::format("TLS handshake failed: {}", lowered(ec.message())));
}

bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kExtra.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

// Where a request goes, taken apart once.
struct Target {
  bool tls = false;
  bool ip_literal = false;
  std::string host;         // for resolving and certificate checks: no brackets, decoded
  std::string port;         // decimal
  std::string host_field;   // the Host field: host, and the port when not the scheme's default
  std::string origin_form;  // path and query as they go on the request line
  std::string origin;       // pool key
};

std::expected<Target, ClientError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::unexpected(failure(ClientErrorKind::Request, "invalid request address"));
  }
  const boost::urls::url_view u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(failure(ClientErrorKind::Request, "unsupported scheme in request address"));
  }
  const auto host_type = u.host_type();
  if (!u.has_authority() || host_type == boost::urls::host_type::none ||
      host_type == boost::urls::host_type::ipvfuture || u.host_address().empty()) {
    return std::unexpected(failure(ClientErrorKind::Request, "request address without a usable host"));
  }
  t.ip_literal = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6;
  t.host = u.host_address();
  const std::uint16_t default_port = t.tls ? 443 : 80;
  std::uint16_t port = default_port;
  if (u.has_port() && !u.port().empty()) {
    port = u.port_number();
    if (port == 0) {
      return std::unexpected(failure(ClientErrorKind::Request, "invalid port in request address"));
    }
  }
  t.port = std::to_string(port);
  t.host_field = host_type == boost::urls::host_type::ipv6 ? fmt::format("[{}]", t.host) : t.host;
  if (port != default_port) {
    t.host_field += ":" + t.port;
  }
  t.origin_form = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    t.origin_form += "?";
    t.origin_form += u.encoded_query();
  }
  t.origin = fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port);
  return t;
}

using SslStream = beast::ssl_stream<tcp::socket>;

}  // namespace

class TlsContext {
 public:
  explicit TlsContext(ssl::context ctx) : ctx_(std::move(ctx)) {}
  ssl::context& native() { return ctx_; }

 private:
  ssl::context ctx_;
};

std::expected<std::shared_ptr<TlsContext>, ClientError> make_tls_context() {
  try {
    ssl::context ctx(ssl::context::tls_client);
    error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression,
                    ec);
    if (!ec) {
      ctx.set_default_verify_paths(ec);
    }
    if (!ec) {
      ctx.set_verify_mode(ssl::verify_peer, ec);
    }
    if (ec) {
      return std::unexpected(
          failure(ClientErrorKind::Tls, fmt::format("TLS set-up failed: {}", ec.message())));
    }
    return std::make_shared<TlsContext>(std::move(ctx));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(
        failure(ClientErrorKind::Tls, fmt::format("TLS set-up failed: {}", e.code().message())));
  }
}

namespace detail {

// One socket, plain or TLS, bound to the loop that opened it.
struct Connection {
  Connection(const net::any_io_executor& ex, TlsContext* tls) : executor(ex) {
    if (tls != nullptr) {
      tls_stream.emplace(tcp::socket(ex), tls->native());
    } else {
      plain.emplace(ex);
    }
  }

  tcp::socket& socket() { return tls_stream ? beast::get_lowest_layer(*tls_stream) : *plain; }

  // Calls `f` with the stream, whichever kind it is; both calls must return the same type.
  template <typename F>
  decltype(auto) with_stream(F&& f) {
    if (tls_stream) {
      return f(*tls_stream);
    }
    return f(*plain);
  }

  void close() {
    error_code ignored;
    socket().close(ignored);
  }

  // Bytes the server has sent that were not read yet: a reply that came before the request ended.
  bool has_unread() {
    if (buffer.size() != 0 || (tls_stream && SSL_pending(tls_stream->native_handle()) > 0)) {
      return true;
    }
    error_code ec;
    return socket().available(ec) > 0 && !ec;
  }

  // An idle connection has nothing to say: a byte, an end of stream or an error waiting on it means
  // the server has closed it (or broke the protocol), so it must not carry another request.
  bool still_open() {
    if (buffer.size() != 0 || !socket().is_open()) {
      return false;
    }
    if (tls_stream && SSL_pending(tls_stream->native_handle()) > 0) {
      return false;
    }
    error_code ec;
    socket().non_blocking(true, ec);
    if (ec) {
      return false;
    }
    char byte = 0;
    socket().receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
    error_code ignored;
    socket().non_blocking(false, ignored);
    return ec == net::error::would_block;
  }

  net::any_io_executor executor;
  std::optional<SslStream> tls_stream;
  std::optional<tcp::socket> plain;
  beast::flat_buffer buffer;
};

class Pool {
 public:
  Pool(std::shared_ptr<TlsContext> tls, std::optional<std::uint64_t> reply_limit)
      : tls_(std::move(tls)), reply_limit_(reply_limit) {}

  TlsContext* tls() const { return tls_.get(); }
  [[nodiscard]] std::optional<std::uint64_t> reply_limit() const { return reply_limit_; }

  // When any server last sent bytes of a reply to a request of this client.
  void heard(Clock::time_point at) {
    last_heard_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  [[nodiscard]] Clock::time_point last_heard() const {
    return Clock::time_point(Clock::duration(last_heard_.load(std::memory_order_relaxed)));
  }

  // The most recently used idle connection of this origin on this loop that is still open.
  std::shared_ptr<Connection> take(const std::string& origin, const net::any_io_executor& ex) {
    for (;;) {
      std::shared_ptr<Connection> found;
      {
        std::lock_guard lock(m_);
        auto it = idle_.find(origin);
        if (it == idle_.end()) {
          return nullptr;
        }
        auto& list = it->second;
        for (auto c = list.rbegin(); c != list.rend(); ++c) {
          if ((*c)->executor == ex) {
            found = std::move(*c);
            list.erase(std::next(c).base());
            break;
          }
        }
      }
      if (!found) {
        return nullptr;
      }
      if (found->still_open()) {
        return found;
      }
    }
  }

  void put(const std::string& origin, std::shared_ptr<Connection> c) {
    std::shared_ptr<Connection> evicted;
    std::lock_guard lock(m_);
    auto& list = idle_[origin];
    list.push_back(std::move(c));
    if (list.size() > kIdlePerOrigin) {
      evicted = std::move(list.front());
      list.pop_front();
    }
  }

 private:
  std::shared_ptr<TlsContext> tls_;
  std::optional<std::uint64_t> reply_limit_;
  std::mutex m_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Connection>>> idle_;
  std::atomic<Clock::rep> last_heard_{0};
};

// One request from start to end. Shared between the caller and, when a deadline is set, the task
// that does the work, so that the caller can walk away at the deadline while the interrupted work
// winds down on its own.
struct Exchange {
  std::shared_ptr<Pool> pool;
  net::any_io_executor executor;
  Target target;
  std::string head;
  std::string body;                    // a whole body, sent with the head
  std::unique_ptr<BodyStream> stream;  // or a streamed one
  std::optional<std::uint64_t> stream_length;
  bool head_request = false;
  std::optional<Clock::time_point> deadline;

  std::shared_ptr<Connection> conn;
  tcp::resolver* resolver = nullptr;  // while resolving, so a deadline can cancel it
  Clock::time_point heard{};          // when the server last sent bytes of its reply
  bool interrupted = false;
  bool body_cut_short = false;  // the server answered before taking the whole request body
  std::optional<http::response_parser<http::string_body>> parser;
  bool body_taken = false;

  // The deadline passed: stop whatever is under way. Runs on the exchange's loop.
  void interrupt() {
    interrupted = true;
    if (resolver != nullptr) {
      resolver->cancel();
    }
    if (conn) {
      conn->close();
    }
  }

  void drop_connection() {
    if (conn) {
      conn->close();
      conn.reset();
    }
  }

  // Gives the connection back for reuse when the reply is complete and the server keeps it open.
  void release() {
    if (!conn) {
      return;
    }
    const auto& reply = parser->get();
    if (!interrupted && !body_cut_short && parser->is_done() && reply.version() == 11 && reply.keep_alive() &&
        conn->buffer.size() == 0) {
      pool->put(target.origin, std::move(conn));
    }
    drop_connection();
  }
};

}  // namespace detail

namespace {

using detail::Connection;
using detail::Exchange;

template <typename T>
using Result = std::expected<T, ClientError>;

template <typename T>
struct Outcome {
  explicit Outcome(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  std::optional<Result<T>> result;
  std::exception_ptr error;
};

template <typename T>
net::awaitable<void> run_into(std::shared_ptr<Outcome<T>> out, net::awaitable<Result<T>> op) {
  try {
    out->result.emplace(co_await std::move(op));
  } catch (...) {
    out->error = std::current_exception();
  }
  out->timer.cancel();
}

// Runs `op` on the exchange's loop; with a deadline, returns Timeout once it passes and leaves
// `op` to wind down after interrupting it (a pending name lookup cannot be abandoned sooner). A
// caller cancelled before the deadline gets Cancelled, and `op` is interrupted the same way.
template <typename T>
net::awaitable<Result<T>> bounded(std::shared_ptr<Exchange> x, net::awaitable<Result<T>> op) {
  if (!x->deadline) {
    co_return co_await std::move(op);
  }
  if (Clock::now() >= *x->deadline) {
    x->interrupt();
    co_return std::unexpected(timed_out());
  }
  auto out = std::make_shared<Outcome<T>>(x->executor);
  out->timer.expires_at(*x->deadline);
  net::co_spawn(x->executor, run_into<T>(out, std::move(op)), net::detached);
  if (!out->result && !out->error) {
    co_await out->timer.async_wait(kUseTuple);
  }
  if (out->error) {
    std::rethrow_exception(out->error);
  }
  if (out->result) {
    co_return std::move(*out->result);
  }
  x->interrupt();
  // The wait ends early only when the caller is cancelled: the deadline has not passed.
  co_return std::unexpected(Clock::now() < *x->deadline ? cancelled() : timed_out());
}

net::awaitable<Result<void>> connect(std::shared_ptr<Exchange> x) {
  tcp::resolver resolver(x->executor);
  x->resolver = &resolver;
  auto [rec, endpoints] = co_await resolver.async_resolve(x->target.host, x->target.port, kUseTuple);
  x->resolver = nullptr;
  if (x->interrupted) {
    co_return std::unexpected(timed_out());
  }
  if (rec) {
    co_return std::unexpected(
        is_cancelled(rec) ? cancelled()
                          : failure(ClientErrorKind::Network,
                                    fmt::format("name resolution failed: {}", lowered(rec.message()))));
  }
  x->conn = std::make_shared<Connection>(x->executor, x->target.tls ? x->pool->tls() : nullptr);
  auto [cec, endpoint] = co_await net::async_connect(x->conn->socket(), endpoints, kUseTuple);
  if (x->interrupted) {
    co_return std::unexpected(timed_out());
  }
  if (cec) {
    x->drop_connection();
    co_return std::unexpected(is_cancelled(cec) ? cancelled()
                                                : failure(ClientErrorKind::Network, lowered(cec.message())));
  }
  error_code ignored;
  x->conn->socket().set_option(tcp::no_delay(true), ignored);
  if (!x->target.tls) {
    co_return Result<void>{};
  }
  SslStream& s = *x->conn->tls_stream;
  // SNI carries names only, never address literals (RFC 6066 §3).
  if (!x->target.ip_literal && SSL_set_tlsext_host_name(s.native_handle(), x->target.host.c_str()) != 1) {
    x->drop_connection();
    co_return std::unexpected(failure(ClientErrorKind::Tls, "TLS set-up failed: server name not accepted"));
  }
  s.set_verify_mode(ssl::verify_peer);
  // asio's check refuses a name mismatch without saying why; record the reason OpenSSL would give,
  // so the error text names it.
  s.set_verify_callback([check = ssl::host_name_verification(x->target.host), ip = x->target.ip_literal](
                            bool preverified, ssl::verify_context& ctx) {
    if (check(preverified, ctx)) {
      return true;
    }
    if (preverified) {
      X509_STORE_CTX_set_error(ctx.native_handle(),
                               ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return false;
  });
  auto [hec] = co_await s.async_handshake(ssl::stream_base::client, kUseTuple);
  if (x->interrupted) {
    co_return std::unexpected(timed_out());
  }
  if (hec) {
    ClientError e = handshake_failure(s.native_handle(), hec);
    x->drop_connection();
    co_return std::unexpected(std::move(e));
  }
  co_return Result<void>{};
}

// Writes the head (and a whole body) on a reused connection or a new one. A reused connection whose
// first write fails with nothing sent had been closed by the server: the server cannot have seen
// any of the request, so it goes once more on a new connection.
net::awaitable<Result<void>> send_head(std::shared_ptr<Exchange> x) {
  for (bool fresh_only = false;;) {
    x->conn = fresh_only ? nullptr : x->pool->take(x->target.origin, x->executor);
    const bool reused = x->conn != nullptr;
    if (!reused) {
      if (auto c = co_await connect(x); !c) {
        co_return std::unexpected(std::move(c.error()));
      }
    }
    const std::array<net::const_buffer, 2> first{net::buffer(x->head), net::buffer(x->body)};
    auto [ec, n] =
        co_await x->conn->with_stream([&](auto& s) { return net::async_write(s, first, kUseTuple); });
    if (x->interrupted) {
      co_return std::unexpected(timed_out());
    }
    if (!ec) {
      co_return Result<void>{};
    }
    x->drop_connection();
    if (reused && n == 0 && !fresh_only) {
      fresh_only = true;
      continue;
    }
    co_return std::unexpected(send_failure(ec));
  }
}

// Pulls the streamed body and writes it, framed by its declared length or in chunks. A server that
// answers before the body is whole (a refusal, a session gone) stops the sending: the body is cut
// short, and its reply is read as the reply. A write that fails because the server closed after
// answering leaves the connection for that reply to be read from.
net::awaitable<Result<void>> send_stream(std::shared_ptr<Exchange> x) {
  const bool chunked = !x->stream_length;
  std::uint64_t sent = 0;
  for (;;) {
    auto item = co_await x->stream->next();
    if (x->interrupted) {
      co_return std::unexpected(timed_out());
    }
    if (!item) {
      // The server has part of a body: the connection cannot carry anything more.
      x->drop_connection();
      co_return std::unexpected(std::move(item.error()));
    }
    if (!*item) {
      break;
    }
    const std::string& chunk = **item;
    if (chunk.empty()) {
      continue;
    }
    if (x->conn->has_unread()) {
      x->body_cut_short = true;  // answered already: the rest of the body is not wanted
      co_return Result<void>{};
    }
    sent += chunk.size();
    if (x->stream_length && sent > *x->stream_length) {
      x->drop_connection();
      co_return std::unexpected(
          failure(ClientErrorKind::Body, "request body longer than its declared length"));
    }
    error_code ec;
    if (chunked) {
      const std::string size_line = fmt::format("{:x}\r\n", chunk.size());
      const std::array<net::const_buffer, 3> framed{net::buffer(size_line), net::buffer(chunk),
                                                    net::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) =
          co_await x->conn->with_stream([&](auto& s) { return net::async_write(s, framed, kUseTuple); });
    } else {
      std::tie(ec, std::ignore) = co_await x->conn->with_stream(
          [&](auto& s) { return net::async_write(s, net::buffer(chunk), kUseTuple); });
    }
    if (x->interrupted) {
      co_return std::unexpected(timed_out());
    }
    if (ec) {
      if (!is_closed(ec)) {
        x->drop_connection();
      }
      x->body_cut_short = true;
      co_return std::unexpected(send_failure(ec));
    }
  }
  if (x->stream_length && sent != *x->stream_length) {
    x->drop_connection();
    co_return std::unexpected(
        failure(ClientErrorKind::Body, "request body shorter than its declared length"));
  }
  if (chunked) {
    auto [ec, n] = co_await x->conn->with_stream(
        [&](auto& s) { return net::async_write(s, net::buffer("0\r\n\r\n", 5), kUseTuple); });
    if (x->interrupted) {
      co_return std::unexpected(timed_out());
    }
    if (ec) {
      x->drop_connection();
      co_return std::unexpected(send_failure(ec));
    }
  }
  co_return Result<void>{};
}

net::awaitable<Result<ClientResponse>> exchange_head(std::shared_ptr<Exchange> x) {
  if (auto sent = co_await send_head(x); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  std::optional<ClientError> send_error;
  if (x->stream) {
    auto sent = co_await send_stream(x);
    // The body's source is done with, whole or not: a feeder still waiting on it is let go.
    x->stream.reset();
    if (!sent) {
      if (!x->conn) {
        co_return std::unexpected(std::move(sent.error()));
      }
      send_error = std::move(sent.error());  // the server may have answered before it closed
    }
  }
  // Interim 1xx replies come before the final one; skip them.
  for (;;) {
    auto& parser = x->parser.emplace();
    if (const auto limit = x->pool->reply_limit()) {
      parser.body_limit(*limit);
    } else {
      parser.body_limit(boost::none);
    }
    parser.skip(x->head_request);
    auto [ec, n] = co_await x->conn->with_stream(
        [&](auto& s) { return http::async_read_header(s, x->conn->buffer, parser, kUseTuple); });
    if (x->interrupted) {
      co_return std::unexpected(timed_out());
    }
    if (ec) {
      x->drop_connection();
      co_return std::unexpected(send_error ? std::move(*send_error) : receive_failure(ec));
    }
    x->heard = Clock::now();
    x->pool->heard(x->heard);
    const unsigned status = parser.get().result_int();
    if (status == 101) {
      x->drop_connection();
      co_return std::unexpected(failure(ClientErrorKind::Protocol, "unexpected switch of protocols"));
    }
    if (status >= 200 || status < 100) {
      break;
    }
  }
  co_return ClientResponse(x);
}

net::awaitable<Result<std::string>> exchange_body(std::shared_ptr<Exchange> x) {
  auto& parser = *x->parser;
  // Piece by piece, so that `heard` tells a server that sends its reply from one that has stopped;
  // each read parses everything that has arrived, however many chunks of the chunked coding it
  // holds, rather than one chunk per read.
  parser.eager(true);
  while (!parser.is_done()) {
    auto [ec, n] = co_await x->conn->with_stream(
        [&](auto& s) { return http::async_read_some(s, x->conn->buffer, parser, kUseTuple); });
    if (x->interrupted) {
      co_return std::unexpected(timed_out());
    }
    if (ec) {
      x->drop_connection();
      co_return std::unexpected(receive_failure(ec));
    }
    x->heard = Clock::now();
    x->pool->heard(x->heard);
  }
  std::string body = std::move(parser.get().body());
  x->release();
  co_return body;
}

// How the body's end is marked: no body at all, a Content-Length, or chunked transfer coding.
struct Framing {
  enum class Kind { None, Length, Chunked } kind = Kind::None;
  std::uint64_t length = 0;
};

Result<std::string> build_head(std::string_view method, const Target& target, const HeaderList& headers,
                               Framing framing) {
  if (!is_token(method)) {
    return std::unexpected(failure(ClientErrorKind::Request, "invalid request method"));
  }
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target.origin_form, target.host_field);
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_field_value(value)) {
      return std::unexpected(failure(ClientErrorKind::Request, "invalid request header field"));
    }
    for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection"}) {
      if (util::ascii_iequals(name, own)) {
        return std::unexpected(failure(ClientErrorKind::Request,
                                       fmt::format("header field {} is set by the client itself", own)));
      }
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (framing.kind == Framing::Kind::Length) {
    head += fmt::format("Content-Length: {}\r\n", framing.length);
  } else if (framing.kind == Framing::Kind::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

ClientResponse::ClientResponse(std::shared_ptr<detail::Exchange> exchange) : x_(std::move(exchange)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;

ClientResponse::~ClientResponse() {
  if (!x_ || x_->body_taken || x_->interrupted || !x_->conn) {
    return;
  }
  // Whatever of the body has already arrived is parsed without waiting: a short reply that came
  // whole with its head leaves the connection reusable.
  auto& parser = *x_->parser;
  auto& buffer = x_->conn->buffer;
  parser.eager(true);
  while (!parser.is_done() && buffer.size() != 0) {
    error_code ec;
    const std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec || n == 0) {
      break;
    }
  }
  x_->release();
}

unsigned ClientResponse::status() const {
  return x_->parser->get().result_int();
}

std::chrono::steady_clock::time_point ClientResponse::last_heard() const {
  return x_->heard;
}

net::awaitable<std::expected<std::string, ClientError>> ClientResponse::read_body() {
  if (x_->body_taken || !x_->conn) {
    co_return std::unexpected(failure(ClientErrorKind::Request, "reply body already read"));
  }
  x_->body_taken = true;
  co_return co_await bounded<std::string>(x_, exchange_body(x_));
}

HttpClient::HttpClient(std::shared_ptr<TlsContext> tls, std::optional<std::uint64_t> reply_limit)
    : pool_(std::make_shared<detail::Pool>(std::move(tls), reply_limit)) {}

std::chrono::steady_clock::time_point HttpClient::last_heard() const {
  return pool_->last_heard();
}

namespace {

Result<std::shared_ptr<Exchange>> prepare(const std::shared_ptr<detail::Pool>& pool,
                                          const net::any_io_executor& ex, std::string_view method,
                                          std::string_view url, const HeaderList& headers, Framing framing,
                                          std::optional<std::chrono::milliseconds> deadline) {
  auto target = parse_target(url);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  if (target->tls && pool->tls() == nullptr) {
    return std::unexpected(failure(ClientErrorKind::Tls, "TLS is not set up for this client"));
  }
  auto head = build_head(method, *target, headers, framing);
  if (!head) {
    return std::unexpected(std::move(head.error()));
  }
  auto x = std::make_shared<Exchange>();
  x->pool = pool;
  x->executor = ex;
  x->target = std::move(*target);
  x->head = std::move(*head);
  x->head_request = method == "HEAD";
  if (deadline) {
    x->deadline = Clock::now() + *deadline;
  }
  return x;
}

}  // namespace

net::awaitable<std::expected<ClientReply, ClientError>> HttpClient::request(
    std::string_view method, std::string_view url, HeaderList headers, std::string body,
    std::optional<std::chrono::milliseconds> deadline) {
  auto response = co_await send(method, url, std::move(headers), std::move(body), deadline);
  if (!response) {
    co_return std::unexpected(std::move(response.error()));
  }
  auto reply_body = co_await response->read_body();
  if (!reply_body) {
    co_return std::unexpected(std::move(reply_body.error()));
  }
  co_return ClientReply{response->status(), std::move(*reply_body)};
}

net::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(
    std::string_view method, std::string_view url, HeaderList headers, std::string body,
    std::optional<std::chrono::milliseconds> deadline) {
  // An empty GET or HEAD announces no body at all, as browsers do.
  Framing framing{Framing::Kind::Length, body.size()};
  if (body.empty() && (method == "GET" || method == "HEAD")) {
    framing.kind = Framing::Kind::None;
  }
  auto x = prepare(pool_, co_await net::this_coro::executor, method, url, headers, framing, deadline);
  if (!x) {
    co_return std::unexpected(std::move(x.error()));
  }
  (*x)->body = std::move(body);
  co_return co_await bounded<ClientResponse>(*x, exchange_head(*x));
}

net::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(
    std::string_view method, std::string_view url, HeaderList headers, std::unique_ptr<BodyStream> body,
    std::optional<std::chrono::milliseconds> deadline) {
  const auto length = body->length();
  const Framing framing = length ? Framing{Framing::Kind::Length, *length} : Framing{Framing::Kind::Chunked};
  auto x = prepare(pool_, co_await net::this_coro::executor, method, url, headers, framing, deadline);
  if (!x) {
    co_return std::unexpected(std::move(x.error()));
  }
  (*x)->stream = std::move(body);
  (*x)->stream_length = length;
  co_return co_await bounded<ClientResponse>(*x, exchange_head(*x));
}

}  // namespace ovaro::client
