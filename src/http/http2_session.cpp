// The HTTP/2 session (h2c by prior knowledge): one nghttp2 server session driven by a reader and a
// writer coroutine on the connection's strand, one handler task per stream, and request bodies and
// streamed responses tied to HTTP/2 flow control so that a connection's memory stays bounded.
#include "http/http2_session_detail.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "http/socket_io.hpp"
#include "log/log.hpp"
#include "util/wake.hpp"

namespace ovaro::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "ovaro_gateway_helper::http";
// The most the writer gathers for one write.
constexpr std::size_t kWriteBatch = 64 * 1024;

struct SessionDeleter {
  void operator()(nghttp2_session* s) const noexcept { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const noexcept { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const noexcept { nghttp2_option_del(o); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;
using OptionPtr = std::unique_ptr<nghttp2_option, OptionDeleter>;

// Connection-specific fields have no meaning in HTTP/2 and make a response malformed (RFC 9113 §8.2.2).
bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // Without the NO_COPY flags nghttp2 copies both, so they need only outlive the submit call.
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

// One request/response exchange. Owned by the connection's table while nghttp2 knows the stream, and
// by its handler task while that runs: the handler may still hold the Request after the stream closed.
struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), wake(ex) {}

  [[nodiscard]] std::size_t unread() const { return input.size() - input_pos; }

  std::int32_t id;
  Request request;
  std::vector<std::string> cookies;  // RFC 9113 §8.2.3: joined with "; " for the handler
  std::string authority;
  std::size_t header_bytes = 0;
  std::optional<std::uint64_t> length_hint;

  // Request body bytes received but not yet read by the handler. nghttp2 has not been told they are
  // consumed, so they still count against the client's window: that is the upload's backpressure.
  std::string input;
  std::size_t input_pos = 0;
  bool body_ended = false;       // END_STREAM received
  bool body_lost = false;        // the stream closed before its body was read whole
  bool discarding = false;       // the response is out: arriving body bytes are consumed unread
  bool reset_after_end = false;  // RST_STREAM(NO_ERROR) once our END_STREAM is sent (RFC 9113 §8.1)
  bool closed = false;           // nghttp2 closed the stream

  // Response body: a string, or chunks queued by the producer (at most output_bound plus one chunk).
  bool streamed = false;
  std::string output;
  std::size_t output_pos = 0;
  std::deque<std::string> chunks;
  std::size_t chunk_pos = 0;
  std::size_t queued = 0;
  bool producer_done = false;
  bool producer_failed = false;
  bool deferred = false;  // the read callback returned NGHTTP2_ERR_DEFERRED
  bool sent_end = false;  // our END_STREAM is out: the response is complete

  // The handler task, and how it is cancelled when the stream ends before its response is out
  // (a reset, or the connection ending): what it awaits is abandoned.
  bool task_running = false;
  bool cancelled = false;
  asio::cancellation_signal cancel;

  // Wakes the stream's task when body bytes arrive, output room frees up, or the stream ends.
  asio::steady_timer wake;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, Service& service, const Http2Settings& settings)
      : socket_(std::move(socket)),
        service_(service),
        settings_(settings),
        tasks_done_(socket_.get_executor()) {
    boost::system::error_code ec;
    peer_ = socket_.remote_endpoint(ec);
    socket_.non_blocking(true, ec);  // reads and writes are tried at once, waited for only when needed
  }

  // The connection's life: opens the session with the bytes the listener read, then reads until
  // the connection ends, and returns once every stream task has finished.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self, std::string already_read);
  // Ends the connection at once: the socket closes and every waiting stream task wakes to find it dead.
  void close();

  // nghttp2 callbacks: they only record events and queue work; they never call mem_recv/mem_send.
  int on_begin_headers(const nghttp2_frame& frame);
  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame& frame);
  int on_data_chunk_recv(std::int32_t id, const std::uint8_t* data, std::size_t len);
  int on_frame_send(const nghttp2_frame& frame);
  int on_stream_close(std::int32_t id);
  ssize_t read_response(std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

  asio::awaitable<std::expected<std::size_t, BodyError>> read_request_body(Stream& st,
                                                                           asio::mutable_buffer buf);

 private:
  static asio::awaitable<void> run_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st);
  asio::awaitable<void> respond(Stream& st, Response response);
  asio::awaitable<void> produce(Stream& st, ChunkProducer* producer);
  bool submit(Stream& st, const Response& response, bool with_body);
  void start_task(std::shared_ptr<Stream> st);
  void finish_task(Stream& st, std::exception_ptr failure);
  void finish_request(Stream& st);
  void cancel_task(Stream& st);
  void stop_reading(Stream& st);
  void reset(Stream& st, std::uint32_t error_code);
  void resume(Stream& st);
  bool receive(const std::uint8_t* data, std::size_t len);
  bool settle();
  Stream* find(std::int32_t id);
  void consume_later(std::int32_t id, std::size_t n) {
    if (n > 0) {
      pending_consume_.emplace_back(id, n);
    }
  }
  // Creates the session, queues our SETTINGS and opens the connection window, then feeds the bytes
  // the listener already read (they start with the client magic, which nghttp2 checks). False when
  // the connection cannot go on.
  bool open(std::string_view already_read);
  asio::awaitable<void> wait_for_tasks();
  // Output is written by `flush`, run from the event loop whenever something may have become
  // sendable; it is never called from inside an nghttp2 callback.
  void wake_writer();
  void flush();
  void say_goodbye(std::uint32_t error_code);
  [[nodiscard]] bool has_pending() const { return !pending_consume_.empty() || !pending_reset_.empty(); }

  Socket socket_;
  SocketReader reader_{socket_};
  Service& service_;
  Http2Settings settings_;
  boost::asio::ip::tcp::endpoint peer_;
  SessionPtr session_;
  asio::steady_timer tasks_done_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::string backlog_;  // output the socket did not take at once, while it is being written
  // Work the callbacks leave for after mem_recv/mem_send returns.
  std::vector<std::pair<std::int32_t, std::size_t>> pending_consume_;
  std::vector<std::int32_t> pending_reset_;
  std::size_t tasks_ = 0;
  bool flush_scheduled_ = false;
  bool writing_ = false;  // an async_write of backlog_ is in flight
  bool dead_ = false;
};

// The body a handler reads; it lives in the stream's task, beside the shared owners it points into.
class StreamBody final : public BodySource {
 public:
  StreamBody(Connection& conn, Stream& st) : conn_(conn), st_(st) {}
  asio::awaitable<std::expected<std::size_t, BodyError>> read_some(asio::mutable_buffer buf) override {
    return conn_.read_request_body(st_, buf);
  }
  [[nodiscard]] std::optional<std::uint64_t> length_hint() const override { return st_.length_hint; }

 private:
  Connection& conn_;
  Stream& st_;
};

// C trampolines: no exception may cross into nghttp2. A throw is a bug, so it ends the session
// (NGHTTP2_ERR_CALLBACK_FAILURE) instead of resetting one stream.
template <typename F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

Connection& self_of(void* user_data) {
  return *static_cast<Connection*>(user_data);
}

int begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return self_of(user_data).on_begin_headers(*frame); });
}

int header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  return guarded([&] {
    return self_of(user_data).on_header(*frame, {reinterpret_cast<const char*>(name), namelen},
                                        {reinterpret_cast<const char*>(value), valuelen});
  });
}

int frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return self_of(user_data).on_frame_recv(*frame); });
}

int data_chunk_recv_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* user_data) {
  return guarded([&] { return self_of(user_data).on_data_chunk_recv(stream_id, data, len); });
}

int frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return self_of(user_data).on_frame_send(*frame); });
}

int stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return guarded([&] { return self_of(user_data).on_stream_close(stream_id); });
}

ssize_t data_read_cb(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  return guarded(
      [&]() -> ssize_t { return self_of(user_data).read_response(stream_id, buf, length, data_flags); });
}

bool Connection::open(std::string_view already_read) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) {
    return false;
  }
  const CallbacksPtr callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), begin_headers_cb);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), frame_recv_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), data_chunk_recv_cb);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), frame_send_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), stream_close_cb);

  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) {
    return false;
  }
  const OptionPtr option(raw_option);
  // Windows open only as handlers read (nghttp2_session_consume), never on receipt.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  // Response fields are not indexed: the table would stay with every idle connection, and the one
  // client, the mail server forwarding on the same machine, gains nothing from the few bytes saved.
  nghttp2_option_set_max_deflate_dynamic_table_size(option.get(), 0);
  nghttp2_option_set_no_closed_streams(option.get(), 1);

  nghttp2_session* raw_session = nullptr;
  if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) {
    return false;
  }
  session_.reset(raw_session);

  const std::array<nghttp2_settings_entry, 3> entries{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list},
  }};
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0) {
    return false;
  }
  // The connection window starts at 65,535 whatever SETTINGS say; without this, all uploads of a
  // connection would share 64 KiB in flight.
  const auto connection_window = static_cast<std::int32_t>(
      std::min<std::uint32_t>(settings_.connection_window, NGHTTP2_MAX_WINDOW_SIZE));
  if (nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, connection_window) != 0) {
    return false;
  }
  return receive(reinterpret_cast<const std::uint8_t*>(already_read.data()), already_read.size());
}

bool Connection::receive(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, len);
    if (rv <= 0) {
      // A bad magic, a flood or a callback failure: the connection is unusable. Malformed
      // connections are not logged; a peer that speaks HTTP/2 is told why it is dropped.
      if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        say_goodbye(rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_INTERNAL_ERROR);
      }
      return false;
    }
    data += rv;
    len -= static_cast<std::size_t>(rv);
  }
  if (!settle()) {
    return false;
  }
  wake_writer();
  return true;
}

bool Connection::settle() {
  for (const auto& [id, n] : std::exchange(pending_consume_, {})) {
    // Fails only on memory exhaustion or misuse; either way the session cannot go on.
    if (nghttp2_session_consume(session_.get(), id, n) != 0) {
      return false;
    }
  }
  for (const std::int32_t id : std::exchange(pending_reset_, {})) {
    if (streams_.contains(id) &&
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR) != 0) {
      return false;
    }
  }
  return true;
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self, std::string already_read) {
  std::exception_ptr failure;
  try {
    const bool opened = self->open(already_read);
    already_read = std::string();  // the bytes are in the session now; the connection keeps no copy
    // Reading goes on while uploads are paused: their backpressure is the window, and PING,
    // SETTINGS, WINDOW_UPDATE and RST_STREAM still need handling. mem_recv copies out whatever it
    // keeps, so the loop thread's buffer serves every connection of the thread, and an idle
    // connection waits for readability holding none.
    while (opened && !self->dead_ && nghttp2_session_want_read(self->session_.get()) != 0) {
      auto [ec, n] = co_await self->reader_.read_some_into_thread_buffer();
      if (ec || self->dead_ ||
          !self->receive(static_cast<const std::uint8_t*>(thread_read_buffer().data()), n)) {
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  self->close();
  // Handlers may still hold their Request; they are woken by close() and finish quickly unless
  // they wait on something outside this connection.
  co_await self->wait_for_tasks();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void Connection::wake_writer() {
  if (!flush_scheduled_ && !dead_) {
    flush_scheduled_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->flush_scheduled_ = false;
      self->flush();
    });
  }
}

void Connection::flush() {
  // One write in flight: response read callbacks run only inside mem_send, so a slow client holds
  // back the producers.
  while (!dead_ && !writing_) {
    if (!settle()) {
      close();
      return;
    }
    // Gathered in the loop thread's scratch and written from there; only what the socket does not
    // take at once is kept by the connection, so an idle connection holds no output buffer.
    std::string& out = thread_scratch();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        close();
        return;
      }
      if (n == 0) {
        break;
      }
      // The pointer is valid only until the next mem_send.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) {
      if (has_pending()) {
        continue;
      }
      if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
        close();
      }
      return;
    }
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out), ec);
    if (!ec && n == out.size()) {
      continue;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      close();
      return;
    }
    backlog_.assign(std::string_view(out).substr(n));
    writing_ = true;
    asio::async_write(socket_, asio::buffer(backlog_),
                      [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                        self->writing_ = false;
                        self->backlog_ = std::string();
                        if (wec) {
                          self->close();
                          return;
                        }
                        self->flush();
                      });
    return;
  }
}

void Connection::close() {
  if (dead_) {
    return;
  }
  dead_ = true;
  reader_.cancel();
  boost::system::error_code ec;
  socket_.close(ec);
  for (const auto& [id, st] : streams_) {
    st->wake.cancel();
    if (!st->sent_end) {
      cancel_task(*st);
    }
  }
}

void Connection::say_goodbye(std::uint32_t error_code) {
  // GOAWAY goes out only when the library still accepts it and the socket takes it at once: a peer
  // that floods is not waited for.
  if (nghttp2_session_terminate_session(session_.get(), error_code) != 0) {
    return;
  }
  std::string& out = thread_scratch();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n <= 0 || out.size() + static_cast<std::size_t>(n) > kWriteBatch) {
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  boost::system::error_code ec;
  socket_.write_some(asio::buffer(out), ec);
}

asio::awaitable<void> Connection::wait_for_tasks() {
  while (tasks_ > 0) {
    co_await util::wait_for_wake(tasks_done_);
  }
}

Stream* Connection::find(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Connection::on_begin_headers(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  auto st = std::make_shared<Stream>(frame.hd.stream_id, socket_.get_executor());
  st->request.version = Version::Http2;
  st->request.peer = peer_;
  streams_.insert_or_assign(frame.hd.stream_id, std::move(st));
  return 0;
}

int Connection::on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
  // Trailers carry nothing a handler reads.
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  Stream* st = find(frame.hd.stream_id);
  if (st == nullptr) {
    return 0;
  }
  st->header_bytes += name.size() + value.size() + 32;
  if (st->header_bytes > settings_.max_header_list) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
  }
  // nghttp2 has checked the pseudo-header set (RFC 9113 §8.3.1) and that names are lower-case.
  if (name == ":method") {
    st->request.method = value;
  } else if (name == ":path") {
    st->request.target = value;
  } else if (name == ":authority") {
    st->authority = value;
  } else if (name.starts_with(':')) {
    // :scheme and :protocol: nothing here depends on them.
  } else if (name == "cookie") {
    st->cookies.emplace_back(value);
  } else {
    st->request.headers.add(name, value);
  }
  return 0;
}

void Connection::finish_request(Stream& st) {
  Request& req = st.request;
  if (!st.cookies.empty()) {
    std::string joined = std::move(st.cookies.front());
    for (std::size_t i = 1; i < st.cookies.size(); ++i) {
      joined += "; ";
      joined += st.cookies[i];
    }
    req.headers.add("cookie", joined);
    st.cookies.clear();
  }
  if (!st.authority.empty()) {
    // Handlers read the origin from Host, as over HTTP/1.1 (RFC 9113 §8.3.1).
    if (!req.headers.get("host")) {
      req.headers.add("host", st.authority);
    }
    if (req.method == "CONNECT" && req.target.empty()) {
      req.target = st.authority;
    }
  }
  if (const auto length = req.headers.get("content-length")) {
    st.length_hint = parse_length(*length);
  }
}

int Connection::on_frame_recv(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) {
    return 0;
  }
  const auto it = streams_.find(frame.hd.stream_id);
  if (it == streams_.end()) {
    return 0;
  }
  Stream& st = *it->second;
  if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st.body_ended = true;
    st.wake.cancel();
  }
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    // The handler starts at the end of the header section, not of the body, so it can stream it.
    finish_request(st);
    start_task(it->second);
  }
  return 0;
}

int Connection::on_data_chunk_recv(std::int32_t id, const std::uint8_t* data, std::size_t len) {
  Stream* st = find(id);
  if (st == nullptr || st->discarding) {
    consume_later(id, len);
    return 0;
  }
  st->input.append(reinterpret_cast<const char*>(data), len);
  st->wake.cancel();
  return 0;
}

int Connection::on_frame_send(const nghttp2_frame& frame) {
  if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
      (frame.hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    Stream* st = find(frame.hd.stream_id);
    if (st != nullptr) {
      st->sent_end = true;
      if (st->reset_after_end && !st->body_ended) {
        pending_reset_.push_back(st->id);
      }
    }
  }
  return 0;
}

int Connection::on_stream_close(std::int32_t id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) {
    return 0;
  }
  const std::shared_ptr<Stream> st = std::move(it->second);
  streams_.erase(it);
  st->closed = true;
  if (!st->body_ended || st->unread() > 0) {
    st->body_lost = true;
  }
  // Bytes no handler will read still hold the connection window shut; other streams would stall.
  consume_later(id, st->unread());
  st->input = {};
  st->input_pos = 0;
  st->output = {};
  st->chunks.clear();
  st->queued = 0;
  st->wake.cancel();
  if (!st->sent_end) {
    cancel_task(*st);  // reset by the client: nobody will read the answer
  }
  return 0;
}

void Connection::cancel_task(Stream& st) {
  if (st.task_running && !st.cancelled) {
    st.cancelled = true;
    // Terminal: the handler's pending wait completes as aborted, and its next co_await throws.
    st.cancel.emit(asio::cancellation_type::terminal);
  }
}

ssize_t Connection::read_response(std::int32_t id, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* flags) {
  Stream* st = find(id);
  if (st == nullptr) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (!st->streamed) {
    const std::size_t n = std::min(length, st->output.size() - st->output_pos);
    std::memcpy(buf, st->output.data() + st->output_pos, n);
    st->output_pos += n;
    if (st->output_pos == st->output.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->output = {};
      st->output_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (st->queued == 0) {
    if (st->producer_failed) {
      // What was produced is out; the reset (INTERNAL_ERROR) tells the client the body is cut short.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (st->producer_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Returning 0 without EOF would make nghttp2 send an empty DATA frame and ask again at once.
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = 0;
  while (n < length && !st->chunks.empty()) {
    const std::string& front = st->chunks.front();
    const std::size_t take = std::min(length - n, front.size() - st->chunk_pos);
    std::memcpy(buf + n, front.data() + st->chunk_pos, take);
    n += take;
    st->chunk_pos += take;
    if (st->chunk_pos == front.size()) {
      st->chunks.pop_front();
      st->chunk_pos = 0;
    }
  }
  st->queued -= n;
  if (st->queued == 0 && st->producer_done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  if (st->queued < settings_.output_bound) {
    st->wake.cancel();
  }
  return static_cast<ssize_t>(n);
}

void Connection::start_task(std::shared_ptr<Stream> st) {
  ++tasks_;
  st->task_running = true;
  // Entered through post: co_spawn on the strand dispatches, and could run the handler inline,
  // inside this nghttp2 callback.
  asio::post(socket_.get_executor(), [self = shared_from_this(), st = std::move(st)]() mutable {
    auto executor = self->socket_.get_executor();
    auto task = run_stream(self, st);
    auto slot = st->cancel.slot();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [self = std::move(self), st = std::move(st)](std::exception_ptr failure) {
                         self->finish_task(*st, failure);
                       }));
  });
}

void Connection::finish_task(Stream& st, std::exception_ptr failure) {
  st.task_running = false;
  // A cancelled handler ends with an exception from its next co_await; that is its normal end.
  if (failure && !st.cancelled) {
    // Service::handle never throws, so this is a bug; the stream cannot be answered properly.
    LOG_ERROR(kLogTarget, "http2 stream task failed", log::display("error", exception_text(failure)));
    if (!dead_ && !st.closed) {
      reset(st, NGHTTP2_INTERNAL_ERROR);
    }
  }
  if (--tasks_ == 0) {
    tasks_done_.cancel();
  }
}

asio::awaitable<void> Connection::run_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st) {
  if (self->dead_ || st->closed) {
    co_return;  // the client went away before the handler could start
  }
  StreamBody body(*self, *st);
  st->request.body = &body;
  Response response = co_await self->service_.handle(st->request);
  co_await self->respond(*st, std::move(response));
  st->request.body = nullptr;  // `body` ends with this frame; the stream may live on in the table
}

asio::awaitable<std::expected<std::size_t, BodyError>> Connection::read_request_body(
    Stream& st, asio::mutable_buffer buf) {
  if (buf.size() == 0) {
    co_return std::unexpected(BodyError{std::string(kEmptyReadBuffer)});
  }
  for (;;) {
    if (dead_) {
      co_return std::unexpected(BodyError{"connection closed"});
    }
    if (st.discarding) {
      co_return std::unexpected(BodyError{"response already sent"});
    }
    if (st.unread() > 0) {
      const std::size_t n = std::min(buf.size(), st.unread());
      std::memcpy(buf.data(), st.input.data() + st.input_pos, n);
      st.input_pos += n;
      if (st.input_pos == st.input.size()) {
        st.input.clear();
        st.input_pos = 0;
      } else if (st.input_pos >= st.input.size() / 2) {
        st.input.erase(0, st.input_pos);  // keeps the buffer within twice the stream window
        st.input_pos = 0;
      }
      // Only now may the client send these bytes again (RFC 9113 §6.9).
      consume_later(st.id, n);
      wake_writer();
      co_return n;
    }
    if (st.body_lost) {
      co_return std::unexpected(BodyError{"stream reset by the client"});
    }
    if (st.body_ended) {
      co_return 0;
    }
    co_await util::wait_for_wake(st.wake);
  }
}

void Connection::stop_reading(Stream& st) {
  st.discarding = true;
  consume_later(st.id, st.unread());
  st.input = {};
  st.input_pos = 0;
  // Answered before the whole body came: ask the client to stop sending once the response is
  // complete (RFC 9113 §8.1); earlier, the reset would cut the response.
  if (!st.body_ended) {
    st.reset_after_end = true;
  }
  wake_writer();
}

asio::awaitable<void> Connection::respond(Stream& st, Response response) {
  if (dead_ || st.closed) {
    co_return;
  }
  stop_reading(st);
  response.status = sendable_status(response.status);
  if (response.status < 200) {
    reset(st, NGHTTP2_INTERNAL_ERROR);  // HTTP/2 has no final 1xx response and no 101
    co_return;
  }
  const bool head = st.request.method == "HEAD";
  const bool no_content = response.status == 204 || response.status == 304;
  std::unique_ptr<ChunkProducer> producer;
  bool with_body = false;
  if (!response.streamed()) {
    const std::string_view text = response.bytes();
    // A HEAD response is that of GET, so the length of the body it omits is still right.
    if (!no_content && !response.headers.get("content-length")) {
      response.headers.add("content-length", std::to_string(text.size()));
    }
    if (!head && !no_content && !text.empty()) {
      if (auto* owned = std::get_if<std::string>(&response.body)) {
        st.output = std::move(*owned);
      } else {
        st.output.assign(text);
      }
      with_body = true;
    }
  } else {
    producer = std::move(std::get<std::unique_ptr<ChunkProducer>>(response.body));
    if (!head && !no_content) {
      st.streamed = true;
      st.producer_done = producer == nullptr;
      with_body = true;
    }
  }
  if (response.status == 204) {
    response.headers.remove("content-length");  // RFC 9110 §8.6
  }
  if (!submit(st, response, with_body)) {
    co_return;
  }
  if (st.streamed && producer != nullptr) {
    co_await produce(st, producer.get());
  }
}

bool Connection::submit(Stream& st, const Response& response, bool with_body) {
  const std::string status = std::to_string(response.status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.fields().size() + 1);
  nva.push_back(make_nv(":status", status));
  for (const auto& [name, value] : response.headers.fields()) {
    if (name.empty() || name.front() == ':' || is_connection_specific(name)) {
      continue;
    }
    nva.push_back(make_nv(name, value));
  }
  nghttp2_data_provider provider{};
  provider.read_callback = data_read_cb;
  const int rv =
      nghttp2_submit_response(session_.get(), st.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  if (rv != 0) {
    if (nghttp2_is_fatal(rv) != 0) {
      close();
    }
    return false;
  }
  wake_writer();
  return true;
}

asio::awaitable<void> Connection::produce(Stream& st, ChunkProducer* producer) {
  for (;;) {
    // A client that does not open its window leaves at most output_bound plus one chunk queued.
    while (!dead_ && !st.closed && st.queued >= settings_.output_bound) {
      co_await util::wait_for_wake(st.wake);
    }
    if (dead_ || st.closed) {
      co_return;
    }
    auto next = co_await producer->next();
    if (dead_ || st.closed) {
      co_return;
    }
    if (!next) {
      // The head is submitted: only a reset can still say the body failed. It follows the bytes
      // already queued, through the read callback; a reset submitted now would overtake them.
      st.producer_failed = true;
      resume(st);
      co_return;
    }
    if (!next->has_value()) {
      st.producer_done = true;
      resume(st);
      co_return;
    }
    if (!(*next)->empty()) {
      st.queued += (*next)->size();
      st.chunks.push_back(std::move(**next));
      resume(st);
    }
  }
}

void Connection::resume(Stream& st) {
  if (st.deferred) {
    st.deferred = false;
    const int rv = nghttp2_session_resume_data(session_.get(), st.id);
    if (rv != 0 && nghttp2_is_fatal(rv) != 0) {
      close();
      return;
    }
  }
  wake_writer();
}

void Connection::reset(Stream& st, std::uint32_t error_code) {
  const int rv = nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, error_code);
  if (rv != 0 && nghttp2_is_fatal(rv) != 0) {
    close();
    return;
  }
  wake_writer();
}

}  // namespace

asio::awaitable<void> serve_http2(Socket socket, std::string already_read, Service& service,
                                  Http2Settings settings) {
  auto conn = std::make_shared<Connection>(std::move(socket), service, settings);
  return Connection::run(std::move(conn), std::move(already_read));
}

asio::awaitable<void> serve_http2(Socket socket, std::string already_read, Service& service) {
  return serve_http2(std::move(socket), std::move(already_read), service, Http2Settings{});
}

}  // namespace ovaro::http
