// HTTP/1.1 on Boost.Beast: strict framing (RFC 9112), persistent connections, pipelined requests
// answered in order, bodies streamed to the handler on demand (chunked or with a length), "Expect:
// 100-continue", responses written from bytes or a chunk producer, and a handler cancelled when its
// client closes the connection.
#include "http/http1_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/socket_io.hpp"
#include "util/ascii.hpp"

namespace ovaro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Large enough for the longest share-link address with its query and the usual browser headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A chunk-size line with its extensions, or the trailer section, that is still incomplete at this
// size is refused: a body's framing never needs more, and the bytes would otherwise pile up.
constexpr std::size_t kChunkMetadataLimit = 16 * 1024;

// How much is read and kept of a pipelined next request while a handler runs.
constexpr std::size_t kPipelineKeep = 64 * 1024;

// How much of an unread request body is read and dropped before the connection is closed.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body, util::ReusingAllocator<char>>;

// Reads what the socket has into `buffer`, after what it holds.
asio::awaitable<std::pair<beast::error_code, std::size_t>> fill(SocketReader& reader,
                                                                beast::flat_buffer& buffer) {
  auto [ec, n] = co_await reader.read_some([&buffer] { return buffer.prepare(kSocketRead); });
  if (!ec) {
    buffer.commit(n);
  }
  co_return std::pair{ec, n};
}

// How many leading bytes are empty lines, which RFC 9112 §2.2 lets a server ignore before a request
// line (some clients send a CRLF after a body). A lone CR at the end may start one more.
std::size_t leading_empty_lines(std::string_view bytes) {
  std::size_t i = 0;
  for (;;) {
    if (bytes.substr(i).starts_with("\r\n")) {
      i += 2;
    } else if (bytes.substr(i).starts_with('\n')) {
      i += 1;
    } else {
      return i;
    }
  }
}

std::string_view bytes_of(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Feeds the parser until the request head is complete. A connection that has nothing left over
// from the last request reads into its thread's buffer and keeps, in `buffer`, only what the
// parser leaves: an idle connection, and one whose requests come whole, hold no buffer of their
// own. end_of_stream when the client closed before sending anything.
asio::awaitable<beast::error_code> read_head(SocketReader& reader, beast::flat_buffer& buffer,
                                             Parser& parser) {
  for (;;) {
    std::string_view bytes;
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
      auto [ec, n] = co_await reader.read_some_into_thread_buffer();
      if (ec || n == 0) {
        co_return parser.got_some() ? beast::error_code(bhttp::error::partial_message)
                                    : beast::error_code(bhttp::error::end_of_stream);
      }
      bytes = {static_cast<const char*>(thread_read_buffer().data()), n};
    } else {
      bytes = bytes_of(buffer);
    }
    const bool from_buffer = buffer.size() > 0;
    if (!parser.got_some()) {
      const std::size_t skipped = leading_empty_lines(bytes);
      bytes.remove_prefix(skipped);
      if (from_buffer) {
        buffer.consume(skipped);
      }
    }
    beast::error_code ec;
    if (!bytes.empty() && !(bytes == "\r" && !parser.got_some())) {
      const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (from_buffer) {
        buffer.consume(used);
      }
    }
    if (!from_buffer && !bytes.empty()) {
      const auto dst = buffer.prepare(bytes.size());
      std::memcpy(dst.data(), bytes.data(), bytes.size());
      buffer.commit(bytes.size());
    }
    if (parser.is_header_done()) {
      co_return beast::error_code{};
    }
    if (ec && ec != bhttp::error::need_more) {
      co_return ec;
    }
    if (from_buffer || buffer.size() > 0) {
      // The head is incomplete: what is kept waits for the rest, read after it.
      auto [rec, n] = co_await fill(reader, buffer);
      if (rec || n == 0) {
        co_return beast::error_code(bhttp::error::partial_message);
      }
    }
  }
}

// Notices a client that closes its connection while its request is being answered. It watches only
// once the request body has been read whole: from then on nothing the client sends belongs to this
// request. The handler is cancelled; bytes of a pipelined next request are kept for it.
class CloseWatch {
 public:
  CloseWatch(Socket& socket, beast::flat_buffer& buffer)
      : socket_(socket), buffer_(buffer), state_(std::make_shared<State>()), armed_(Armed::of(socket)) {}
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;
  ~CloseWatch() { disarm(); }

  // The slot of the task that runs the handlers.
  [[nodiscard]] asio::cancellation_slot slot() { return state_->signal.slot(); }
  [[nodiscard]] bool fired() const { return state_->fired; }

  void arm() {
    if (state_->armed || state_->fired) {
      return;
    }
    state_->armed = true;
    // The wait starts from the event loop: a handler that answers without waiting on anything has
    // been disarmed by then, and costs no wait on the socket.
    armed_.add({this, state_, state_->epoch}, socket_.get_executor());
  }

  // Ends the watch of this request. A completion of it that is already queued belongs to an older
  // epoch and touches nothing: it must not count against the next request.
  void disarm() {
    state_->armed = false;
    ++state_->epoch;
    if (state_->waiting) {
      state_->waiting = false;
      beast::error_code ignored;
      socket_.cancel(ignored);  // the only operation on the socket while a handler runs
    }
  }

 private:
  struct State {
    asio::cancellation_signal signal;
    std::uint64_t epoch = 0;  // one per request watched
    bool armed = false;
    bool waiting = false;
    bool fired = false;
  };

  struct Pending {
    CloseWatch* watch;  // touched only while its request is still watched: it is alive then
    std::shared_ptr<State> state;
    std::uint64_t epoch;
  };

  // The watches armed on one event loop whose waits have not started yet. One task queued on the
  // loop starts all of them, so that arming costs no task of its own; the lists keep their storage
  // from one task to the next. Used only from the loop's thread.
  class Armed final : public asio::execution_context::service {
   public:
    static asio::execution_context::id id;

    explicit Armed(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    static Armed& of(Socket& socket) {
      return asio::use_service<Armed>(asio::query(socket.get_executor(), asio::execution::context));
    }

    void add(Pending pending, const Socket::executor_type& executor) {
      watches_.push_back(std::move(pending));
      if (!queued_) {
        queued_ = true;
        asio::post(executor, [this] { start(); });
      }
    }

   private:
    void start() {
      queued_ = false;
      starting_.swap(watches_);
      for (const Pending& p : starting_) {
        if (p.state->armed && p.epoch == p.state->epoch && !p.state->waiting) {
          p.watch->wait();
        }
      }
      starting_.clear();
    }

    // The loop is going, and its queued task with it.
    void shutdown() override {
      watches_.clear();
      starting_.clear();
    }

    std::vector<Pending> watches_;
    std::vector<Pending> starting_;
    bool queued_ = false;
  };

  void wait() {
    state_->waiting = true;
    socket_.async_wait(
        Socket::wait_read, [this, state = state_, epoch = state_->epoch](beast::error_code ec) {
          if (epoch != state->epoch || !state->armed) {
            return;  // the handler is done, or the connection is going: `this` may be gone
          }
          state->waiting = false;
          if (ec) {
            fire();
            return;
          }
          if (buffer_.size() >= kPipelineKeep) {
            return;  // enough of the next request is here; it is read when its turn comes
          }
          beast::error_code rec;
          const std::size_t n = socket_.read_some(buffer_.prepare(kPipelineKeep - buffer_.size()), rec);
          if (rec == asio::error::would_block || rec == asio::error::try_again) {
            wait();
            return;
          }
          if (rec) {
            fire();  // end of stream or reset: nobody is left to answer
            return;
          }
          buffer_.commit(n);
          wait();
        });
  }

  void fire() {
    state_->fired = true;
    state_->armed = false;
    // Terminal: the handler's pending wait completes as aborted, and its next co_await throws.
    state_->signal.emit(asio::cancellation_type::terminal);
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  std::shared_ptr<State> state_;
  Armed& armed_;
};

asio::execution_context::id CloseWatch::Armed::id;

// The request body read from the connection only when the handler asks for it.
class Http1Body final : public BodySource {
 public:
  Http1Body(SocketReader& reader, beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
            CloseWatch& watch)
      : reader_(reader), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), watch_(watch) {}

  asio::awaitable<std::expected<std::size_t, BodyError>> read_some(asio::mutable_buffer buf) override {
    if (buf.size() == 0) {
      co_return std::unexpected(BodyError{std::string(kEmptyReadBuffer)});
    }
    if (failed_) {
      co_return std::unexpected(BodyError{error_});
    }
    if (parser_.is_done()) {
      co_return 0;
    }
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = co_await write_all(reader_.socket(), asio::buffer(kContinue))) {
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
          co_return fail(ec, true);
        }
        if (got > 0) {
          if (parser_.is_done()) {
            watch_.arm();
          }
          co_return got;
        }
        if (parser_.is_done() || used > 0) {
          continue;  // a chunk header, the trailers or the end of the body was taken
        }
        // Nothing taken: the parser waits for the rest of a chunk-size line or of the trailers,
        // and all that the buffer holds belongs to it.
        if (buffer_.size() >= kChunkMetadataLimit) {
          co_return fail_with("chunk metadata too long", true);
        }
      }
      auto [ec, n] = co_await fill(reader_, buffer_);
      if (ec || n == 0) {
        co_return fail(bhttp::error::partial_message);
      }
    }
    watch_.arm();
    co_return 0;
  }

  [[nodiscard]] std::optional<std::uint64_t> length_hint() const override {
    if (auto len = parser_.content_length()) {
      return *len;
    }
    return std::nullopt;
  }

  [[nodiscard]] bool finished() const { return parser_.is_done() && !failed_; }
  // The client broke the body's framing: the request is refused whatever the handler answered.
  [[nodiscard]] bool framing_broken() const { return framing_broken_; }

 private:
  // `framing`: the client broke the body's framing (else the connection failed under it).
  std::unexpected<BodyError> fail(beast::error_code ec, bool framing = false) {
    return fail_with(ec == bhttp::error::partial_message || ec == asio::error::eof
                         ? "connection closed before the body ended"
                         : ec.message(),
                     framing);
  }

  std::unexpected<BodyError> fail_with(std::string text, bool framing) {
    failed_ = true;
    framing_broken_ = framing;
    error_ = std::move(text);
    return std::unexpected(BodyError{error_});
  }

  SocketReader& reader_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  CloseWatch& watch_;
  bool failed_ = false;
  bool framing_broken_ = false;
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
void append_number(std::string& out, std::size_t n) {
  std::array<char, 20> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

void response_head(std::string& out, const Response& r, Version version, bool close, bool chunked,
                   std::optional<std::size_t> length) {
  out.clear();
  out += version == Version::Http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, r.status);
  out += ' ';
  out += reason_phrase(r.status);
  out += "\r\n";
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
      out += "content-length: ";
      append_number(out, *length);
      out += "\r\n";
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

// Writes a bare error answer to a request that is refused before any handler runs.
asio::awaitable<void> refuse(Socket& socket, unsigned status) {
  std::string text;
  response_head(text, status_response(status), Version::Http11, true, false, 0);
  co_await write_all(socket, asio::buffer(text));
}

// Sends the response; returns false when the connection broke.
// `head` is the connection's reusable buffer for the status line and header block.
asio::awaitable<bool> write_response(Socket& socket, std::string& head, Response& r, Version version,
                                     bool head_only, bool close) {
  r.status = sendable_status(r.status);
  if (!r.streamed()) {
    const std::string_view body = r.bytes();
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
asio::awaitable<void> linger(SocketReader& reader) {
  beast::error_code ignored;
  reader.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::size_t total = 0;
  while (total < kLingerLimit) {
    auto [ec, n] = co_await reader.read_some_into_thread_buffer();
    if (ec) {
      break;
    }
    total += n;
  }
}

asio::awaitable<void> serve_requests(SocketReader& reader, beast::flat_buffer& buffer, CloseWatch& watch,
                                     Service& service) {
  Socket& socket = reader.socket();
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  std::string head_buf;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // streamed routes set their own limits; readers enforce 2 MiB
    const auto ec = co_await read_head(reader, buffer, parser);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(socket, 431);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != bhttp::error::partial_message &&
                 ec != asio::error::operation_aborted) {
        co_await refuse(socket, 400);
      }
      co_return;
    }

    auto& msg = parser.get();
    const RequestHead head = check_request_head(msg, parser.chunked());
    if (head.refusal) {
      co_await refuse(socket, *head.refusal);
      co_await linger(reader);
      co_return;
    }
    Request req;
    req.method = std::string(msg.method_string());
    req.target = head.target ? std::move(*head.target) : std::string(msg.target());
    req.version = msg.version() == 10 ? Version::Http10 : Version::Http11;
    for (const auto& f : msg) {
      if (head.host && f.name() == bhttp::field::host) {
        req.headers.add("host", *head.host);  // an absolute-form target names the host (RFC 9112 §3.2.2)
      } else {
        req.headers.add(f.name_string(), f.value());
      }
    }
    req.peer = peer;
    // An HTTP/1.0 client does not know "100 Continue" (RFC 9110 §10.1.1).
    const bool expect_continue = req.version == Version::Http11 && !parser.is_done() &&
                                 util::ascii_iequals(msg[bhttp::field::expect], "100-continue");
    Http1Body body(reader, buffer, parser, expect_continue, watch);
    req.body = &body;
    const bool keep_alive = msg.keep_alive() && !head.close_after;
    const bool head_only = req.method == "HEAD";

    if (parser.is_done()) {
      watch.arm();
    }
    Response r = co_await service.handle(req);
    watch.disarm();

    if (body.framing_broken()) {
      co_await refuse(socket, 400);
      co_await linger(reader);
      co_return;
    }
    // A body the handler left unread would be parsed as the next request: close instead. A
    // client still waiting for "100 Continue" has sent nothing of it, but cannot know that.
    const bool close = !keep_alive || !body.finished();
    if (!co_await write_response(socket, head_buf, r, req.version, head_only, close)) {
      co_return;
    }
    if (close) {
      if (!body.finished()) {
        co_await linger(reader);
      }
      co_return;
    }
  }
}

}  // namespace

RequestHead check_request_head(const bhttp::request_header<RequestFields>& head, bool parser_chunked) {
  RequestHead out;
  // RFC 9112 §3.2: exactly one Host in HTTP/1.1; HTTP/1.0 may omit it.
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) {
    out.refusal = 400;
    return out;
  }
  // RFC 9112 §6.1: the final coding must be chunked, applied once; otherwise the body's length
  // cannot be known and the rest of the connection cannot be trusted.
  bool has_coding_field = false;
  std::vector<std::string_view> codings;
  for (auto [it, end] = head.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
    has_coding_field = true;
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
      }
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
      }
      if (!item.empty()) {
        codings.push_back(item);
      }
    }
  }
  if (has_coding_field) {
    if (codings.empty() || !util::ascii_iequals(codings.back(), "chunked") || !parser_chunked) {
      out.refusal = 400;
      return out;
    }
    if (codings.size() > 1) {
      out.refusal = 501;  // a coding under the chunked one that nothing here can decode
      return out;
    }
    // An HTTP/1.0 message with Transfer-Encoding has faulty framing: serve it, then close.
    out.close_after = head.version() < 11;
  }
  // RFC 9112 §3.2.2: an absolute-form target is routed by its path, and names the host.
  const std::string_view target = head.target();
  if (!target.empty() && target.front() != '/' && target != "*" &&
      target.find("://") != std::string_view::npos) {
    auto url = boost::urls::parse_absolute_uri(target);
    // After an authority the path is empty or begins with "/". The parser ends a port at its first
    // non-digit and hands the rest on as the path ("h:80x/health" would be port 80, path
    // "x/health"), so a port that is not all digits shows here.
    if (!url || !url->has_authority() ||
        !(url->encoded_path().empty() || url->encoded_path().starts_with('/'))) {
      out.refusal = 400;
      return out;
    }
    std::string origin_form(url->encoded_path().empty() ? "/" : std::string_view(url->encoded_path()));
    if (url->has_query()) {
      origin_form += '?';
      origin_form += url->encoded_query();
    }
    out.target = std::move(origin_form);
    out.host = std::string(url->encoded_host_and_port());
  }
  return out;
}

asio::awaitable<void> serve_http1(Socket socket, std::string already_read, Service& service) {
  beast::flat_buffer buffer;
  if (!already_read.empty()) {
    const auto dst = buffer.prepare(already_read.size());
    std::memcpy(dst.data(), already_read.data(), already_read.size());
    buffer.commit(already_read.size());
  }
  already_read = std::string();  // the connection keeps no copy of what the parser holds
  beast::error_code ignored;
  socket.non_blocking(true, ignored);  // reads and writes are tried at once, waited for only when needed

  SocketReader reader(socket);
  CloseWatch watch(socket, buffer);
  std::exception_ptr failure;
  try {
    // Its own task, so that a client closing its connection can cancel whatever a handler awaits.
    co_await asio::co_spawn(socket.get_executor(), serve_requests(reader, buffer, watch, service),
                            asio::bind_cancellation_slot(watch.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  watch.disarm();
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  // A cancelled handler ends with an exception from its next co_await: that ends the connection
  // quietly. Anything else is a bug for the connection task to report.
  if (failure && !watch.fired()) {
    std::rethrow_exception(failure);
  }
}

}  // namespace ovaro::http
