#include "http/http2_session_detail.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "session_test_support.hpp"

namespace ovaro::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMagicSize = 24;

// Small windows, so that one leaked stream stalls the whole connection and a runaway upload shows
// within a few frames.
Http2Settings small_settings() {
  Http2Settings s;
  s.max_concurrent_streams = 16;
  s.stream_window = 64 * 1024;
  s.connection_window = 64 * 1024;
  s.output_bound = 64 * 1024;
  return s;
}

// Body bytes follow a pattern, so that every byte's place can be checked.
char pattern_byte(std::uint64_t offset) {
  return static_cast<char>('a' + offset % 23);
}

std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = pattern_byte(offset + i);
  }
  return s;
}

using test_support::Gate;
using test_support::Live;

class FakeService;

class PatternProducer final : public ChunkProducer {
 public:
  PatternProducer(FakeService& service, std::size_t chunks, bool fail_after_two);
  ~PatternProducer() override;
  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override;

 private:
  FakeService& service_;
  std::size_t chunks_;  // 0: endless
  bool fail_after_two_;
  std::size_t sent_ = 0;
};

// Routes by path; the counters are what the tests observe from the server side.
class FakeService final : public Service {
 public:
  asio::awaitable<Response> handle(Request& req) override {
    const Live live(live_handlers);
    const std::string_view path = req.path();
    if (auto answered = co_await test_support::fault_route(req, park)) {
      co_return std::move(*answered);
    }
    if (path == "/hello") {
      auto r = text_response(200, "text/plain", "hello");
      // Connection-specific: must not reach an HTTP/2 client (the test client rejects them).
      r.headers.add("connection", "keep-alive");
      r.headers.add("transfer-encoding", "chunked");
      co_return r;
    }
    if (path == "/inspect") {
      const auto body = co_await drain(req, false);
      const auto hint = req.body->length_hint();
      co_return text_response(
          200, "text/plain",
          fmt::format("{} {} {} host={} cookie={} length={} peer={} body={}", req.method, req.target,
                      version_text(req.version), req.headers.get("host").value_or("-"),
                      req.headers.get("cookie").value_or("-"), hint ? std::to_string(*hint) : "-",
                      req.peer.address().to_string(), body.value_or(0)));
    }
    if (path == "/upload") {
      const auto n = co_await drain(req, req.query() == "slow");
      co_return n ? text_response(200, "text/plain", std::to_string(*n)) : status_response(400);
    }
    if (path == "/hold") {
      co_await gate.wait();
      const auto n = co_await drain(req, false);
      co_return status_response(n ? 200 : 400);
    }
    if (path == "/reject") {
      co_return text_response(413, "text/plain", "too large");
    }
    if (path == "/stream" || path == "/stream-fail") {
      const std::size_t chunks = std::stoul(std::string(req.query().value_or("0")));
      Response r;
      r.body = std::make_unique<PatternProducer>(*this, chunks, path == "/stream-fail");
      co_return r;
    }
    if (path == "/meet") {
      // The first arrival answers only once a second one has started: streams must run at once.
      if (++meet_arrivals_ == 1) {
        co_await meet_.wait();
      } else {
        meet_.release();
      }
      co_return text_response(200, "text/plain", "met");
    }
    co_return status_response(404);
  }

  Gate gate;
  Gate park;
  int live_handlers = 0;
  std::uint64_t bytes_read = 0;  // by all handlers, as read_some returned them
  int body_errors = 0;
  bool corrupt = false;
  std::size_t produced = 0;
  int live_producers = 0;

 private:
  // Reads the body to its end, checking the pattern; the size, or nothing on a body error.
  asio::awaitable<std::optional<std::uint64_t>> drain(Request& req, bool slow) {
    std::array<char, 8192> buf{};
    std::uint64_t offset = 0;
    for (;;) {
      const auto n = co_await req.body->read_some(asio::buffer(buf));
      if (!n) {
        ++body_errors;
        co_return std::nullopt;
      }
      if (*n == 0) {
        co_return offset;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        corrupt = corrupt || buf[i] != pattern_byte(offset + i);
      }
      offset += *n;
      bytes_read += *n;
      if (slow) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(kAsTuple);
      }
    }
  }

  int meet_arrivals_ = 0;
  Gate meet_;
};

PatternProducer::PatternProducer(FakeService& service, std::size_t chunks, bool fail_after_two)
    : service_(service), chunks_(chunks), fail_after_two_(fail_after_two) {
  ++service_.live_producers;
}

PatternProducer::~PatternProducer() {
  --service_.live_producers;
}

asio::awaitable<std::expected<std::optional<std::string>, BodyError>> PatternProducer::next() {
  // As a real source would, give the loop a turn, so that a runaway producer shows as a count.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (fail_after_two_ && sent_ == 2) {
    co_return std::unexpected(BodyError{"source failed"});
  }
  if (chunks_ != 0 && sent_ == chunks_) {
    co_return std::optional<std::string>{};
  }
  service_.produced += kChunk;
  co_return pattern(kChunk * sent_++, kChunk);
}

// One stream as the client sees it.
struct Exchange {
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) {
        return v;
      }
    }
    return std::nullopt;
  }

  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  int data_frames = 0;
  bool closed = false;
  bool reset_by_server = false;
  std::uint32_t error_code = NGHTTP2_NO_ERROR;
  std::uint64_t upload_size = 0;
  std::uint64_t uploaded = 0;
  std::optional<std::uint64_t> pause_at;  // the upload stalls here, as a client whose source blocks
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// An nghttp2 client session on a plain socket, pumped by `run_until`.
class Client {
 public:
  Client(tcp::socket socket, bool opens_window) : socket_(std::move(socket)) {
    nghttp2_session_callbacks* cbs = nullptr;
    EXPECT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_option* option = nullptr;
    EXPECT_EQ(nghttp2_option_new(&option), 0);
    // A client that never opens its receive window: it reads, but never says so.
    nghttp2_option_set_no_auto_window_update(option, opens_window ? 0 : 1);
    nghttp2_session* session = nullptr;
    EXPECT_EQ(nghttp2_session_client_new2(&session, cbs, this, option), 0);
    session_.reset(session);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    EXPECT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
  }

  std::int32_t request(std::string_view method, std::string_view path, std::uint64_t upload = 0,
                       const Fields& extra = {}, std::optional<std::uint64_t> pause_at = std::nullopt) {
    auto ex = std::make_unique<Exchange>();
    ex->upload_size = upload;
    ex->pause_at = pause_at;
    std::vector<nghttp2_nv> nva{nv(":method", method), nv(":scheme", "http"),
                                nv(":authority", "example.test"), nv(":path", path)};
    for (const auto& [name, value] : extra) {
      nva.push_back(nv(name, value));
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = ex.get();
    provider.read_callback = upload_source;
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                                                   upload > 0 ? &provider : nullptr, ex.get());
    EXPECT_GT(id, 0);
    exchanges_[id] = std::move(ex);
    return id;
  }

  Exchange& at(std::int32_t id) { return *exchanges_.at(id); }

  void reset(std::int32_t id) {
    EXPECT_EQ(nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL), 0);
  }

  // Sends what the session has queued (the preface first), `write_size` bytes per write when nonzero.
  asio::awaitable<void> send_pending(std::size_t write_size = 0) {
    const std::string out = take_output();
    const std::size_t step = write_size == 0 ? out.size() : write_size;
    for (std::size_t at = 0; at < out.size(); at += step) {
      co_await asio::async_write(socket_, asio::buffer(out.data() + at, std::min(step, out.size() - at)),
                                 asio::use_awaitable);
      asio::steady_timer pause(socket_.get_executor(), 1ms);  // lets each write arrive on its own
      co_await pause.async_wait(kAsTuple);
    }
  }

  asio::awaitable<void> send_raw(std::string_view bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Writes and reads until `done()` holds; false when the budget ran out or the server closed first.
  asio::awaitable<bool> run_until(std::function<bool()> done, std::chrono::milliseconds budget = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      const std::string out = take_output();
      if (!out.empty()) {
        const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kAsTuple);
        eof_ = eof_ || ec;
      }
      if (done()) {
        co_return true;
      }
      if (eof_ || std::chrono::steady_clock::now() >= deadline) {
        co_return false;
      }
      // The tick lets conditions on server-side state be seen while the wire is quiet.
      asio::steady_timer tick(socket_.get_executor(), 5ms);
      auto r = co_await (socket_.async_read_some(asio::buffer(buf), kAsTuple) || tick.async_wait(kAsTuple));
      if (r.index() == 0) {
        const auto [ec, n] = std::get<0>(r);
        if (ec) {
          eof_ = true;
        } else {
          EXPECT_EQ(nghttp2_session_mem_recv(session_.get(), buf.data(), n), static_cast<ssize_t>(n));
        }
      }
    }
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  nghttp2_session* session() { return session_.get(); }
  [[nodiscard]] bool eof() const { return eof_; }
  [[nodiscard]] bool goaway() const { return goaway_; }

  // Called each time upload bytes are handed to the session for sending.
  std::function<void(const Exchange&)> on_upload;

 private:
  struct SessionDeleter {
    void operator()(nghttp2_session* s) const noexcept { nghttp2_session_del(s); }
  };

  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                      const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  static Exchange* exchange(nghttp2_session* s, std::int32_t id) {
    return static_cast<Exchange*>(nghttp2_session_get_stream_user_data(s, id));
  }

  std::string take_output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      EXPECT_GE(n, 0);
      if (n <= 0) {
        return out;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  static ssize_t upload_source(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    auto& ex = *static_cast<Exchange*>(source->ptr);
    const std::uint64_t limit = std::min(ex.upload_size, ex.pause_at.value_or(ex.upload_size));
    if (ex.uploaded == limit && limit < ex.upload_size) {
      return NGHTTP2_ERR_DEFERRED;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, limit - ex.uploaded));
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = static_cast<std::uint8_t>(pattern_byte(ex.uploaded + i));
    }
    ex.uploaded += n;
    if (ex.uploaded == ex.upload_size) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    auto& self = *static_cast<Client*>(user_data);
    if (self.on_upload) {
      self.on_upload(ex);
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void*) {
    Exchange* ex = exchange(s, frame->hd.stream_id);
    if (ex != nullptr) {
      const std::string n(reinterpret_cast<const char*>(name), namelen);
      const std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":status") {
        ex->status = static_cast<unsigned>(std::stoul(v));
      } else {
        ex->fields.emplace_back(n, v);
      }
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void*) {
    if (Exchange* ex = exchange(s, id)) {
      ex->body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      static_cast<Client*>(user_data)->goaway_ = true;
    }
    if (Exchange* ex = exchange(s, frame->hd.stream_id)) {
      ex->data_frames += frame->hd.type == NGHTTP2_DATA ? 1 : 0;
      ex->reset_by_server = ex->reset_by_server || frame->hd.type == NGHTTP2_RST_STREAM;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* s, std::int32_t id, std::uint32_t error_code, void*) {
    if (Exchange* ex = exchange(s, id)) {
      ex->closed = true;
      ex->error_code = error_code;
    }
    return 0;
  }

  tcp::socket socket_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<std::int32_t, std::unique_ptr<Exchange>> exchanges_;
  bool eof_ = false;
  bool goaway_ = false;
};

struct RunOptions {
  std::size_t already_read = kMagicSize;  // what the listener read before handing over
  std::size_t write_size = 0;             // preface write size; 0: one write
  bool client_opens_window = true;
};

// serve_http2 on a real loopback connection, with the accepted socket on its own strand as the
// listener hands it over, and the client in the same io_context.
class Http2SessionTest : public ::testing::Test {
 protected:
  using Scenario = std::function<asio::awaitable<void>(Client&)>;

  void run(const Scenario& scenario, RunOptions options = {}) {
    const auto outcome = test_support::run_loopback(
        io_,
        [&](Socket socket) -> asio::awaitable<void> {
          std::string already(options.already_read, '\0');
          co_await asio::async_read(socket, asio::buffer(already), asio::use_awaitable);
          co_await serve_http2(std::move(socket), std::move(already), service_, settings_);
          body_errors_at_return_ = service_.body_errors;
          live_producers_at_return_ = service_.live_producers;
        },
        [&](tcp::socket socket) -> asio::awaitable<void> {
          Client client(std::move(socket), options.client_opens_window);
          co_await client.send_pending(options.write_size);
          co_await scenario(client);
          service_.gate.release();
          client.close();
        },
        20s);
    EXPECT_TRUE(outcome.client_done);
    EXPECT_TRUE(outcome.served) << "serve_http2 did not return after the client left";
  }

  FakeService service_;
  Http2Settings settings_ = small_settings();
  int body_errors_at_return_ = -1;
  int live_producers_at_return_ = -1;
  asio::io_context io_;  // last: its pending frames go before the fake they point into
};

struct ExchangeCase {
  std::string_view name;
  std::string_view method = "GET";
  std::string_view path;
  Fields fields{};
  std::uint64_t upload = 0;
  unsigned status = 200;
  std::optional<std::string> body{};
  std::optional<std::string> content_length{};
  std::uint32_t error_code = NGHTTP2_NO_ERROR;
};

// All rows run at once on one connection: the two /meet rows only finish if their handlers run
// concurrently, and every other row must come out whole beside them.
TEST_F(Http2SessionTest, ConcurrentExchangesOnOneConnection) {
  const std::vector<ExchangeCase> cases = {
      {.name = "GetWithBody", .path = "/hello", .body = "hello", .content_length = "5"},
      {.name = "HeadSendsLengthWithoutBody",
       .method = "HEAD",
       .path = "/hello",
       .body = "",
       .content_length = "5"},
      {.name = "RequestReachesHandlerWhole",
       .method = "POST",
       .path = "/inspect?x=1",
       .fields = {{"content-length", "10"}, {"cookie", "a=1"}, {"cookie", "b=2"}},
       .upload = 10,
       .body =
           "POST /inspect?x=1 HTTP/2.0 host=example.test cookie=a=1; b=2 length=10 peer=127.0.0.1 body=10"},
      {.name = "UploadBeyondWindows",
       .method = "POST",
       .path = "/upload",
       .upload = 300 * 1024,
       .body = "307200"},
      {.name = "StreamedBody", .path = "/stream?20", .body = pattern(0, 20 * kChunk)},
      {.name = "ProducerFailureResetsAfterProducedBytes",
       .path = "/stream-fail",
       .body = pattern(0, 2 * kChunk),
       .error_code = NGHTTP2_INTERNAL_ERROR},
      {.name = "StatusAboveRangeIs500", .path = "/status?1000", .status = 500},
      {.name = "StatusBelowRangeIs500", .path = "/status?42", .status = 500},
      {.name = "EmptyReadBufferIsAnError",
       .method = "POST",
       .path = "/empty-read",
       .upload = 3,
       .body = "read into an empty buffer"},
      {.name = "ConcurrentFirst", .path = "/meet", .body = "met"},
      {.name = "ConcurrentSecond", .path = "/meet", .body = "met"},
  };
  run([&](Client& client) -> asio::awaitable<void> {
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) {
      ids.push_back(client.request(c.method, c.path, c.upload, c.fields));
    }
    EXPECT_TRUE(co_await client.run_until(
        [&] { return std::ranges::all_of(ids, [&](std::int32_t id) { return client.at(id).closed; }); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const Exchange& ex = client.at(ids[i]);
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ex.status, c.status);
      EXPECT_EQ(ex.error_code, c.error_code);
      if (c.body) {
        EXPECT_EQ(ex.body, *c.body);
      }
      if (c.content_length) {
        EXPECT_EQ(ex.field("content-length"), c.content_length);
      }
      if (c.method == "HEAD") {
        EXPECT_EQ(ex.data_frames, 0);
      }
    }
  });
  EXPECT_FALSE(service_.corrupt);
}

TEST_F(Http2SessionTest, PrefaceSplitAcrossWrites) {
  struct Case {
    std::string_view name;
    RunOptions options;
  };
  const Case cases[] = {
      {"MagicReadAheadRestWhole", {.already_read = kMagicSize, .write_size = 0}},
      {"MagicReadAheadRestByteByByte", {.already_read = kMagicSize, .write_size = 1}},
      {"ReadAheadEndsInsideSettings", {.already_read = kMagicSize + 6, .write_size = 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&](Client& client) -> asio::awaitable<void> {
          const auto id = client.request("GET", "/hello");
          EXPECT_TRUE(co_await client.run_until([&] { return client.at(id).closed; }));
          EXPECT_EQ(client.at(id).body, "hello");
        },
        c.options);
  }
}

// The window opens only as the handler reads: at no time may the client have sent more than one
// stream window beyond what the handler took.
TEST_F(Http2SessionTest, UploadWindowOpensOnlyAsHandlerReads) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  std::uint64_t most_ahead = 0;
  run([&](Client& client) -> asio::awaitable<void> {
    client.on_upload = [&](const Exchange& ex) {
      most_ahead = std::max(most_ahead, ex.uploaded - service_.bytes_read);
    };
    const auto id = client.request("POST", "/upload?slow", kSize);
    EXPECT_TRUE(co_await client.run_until([&] { return client.at(id).closed; }));
    EXPECT_EQ(client.at(id).body, std::to_string(kSize));
  });
  EXPECT_FALSE(service_.corrupt);
  EXPECT_LE(most_ahead, settings_.stream_window);
  EXPECT_GT(most_ahead, settings_.stream_window / 2);  // the client did fill the window
}

// Bytes no handler reads must still be consumed, or the connection window shrinks for good: with
// the connection window equal to one stream window, a single leak stalls every later upload.
TEST_F(Http2SessionTest, UnreadBodiesDoNotLeakConnectionWindow) {
  struct Case {
    std::string_view name;
    std::function<asio::awaitable<void>(Client&)> abandon;
  };
  const Case cases[] = {
      {"ClientResetsMidUpload",
       [&](Client& client) -> asio::awaitable<void> {
         const auto id = client.request("POST", "/hold", 1024 * 1024);
         EXPECT_TRUE(
             co_await client.run_until([&] { return client.at(id).uploaded >= settings_.stream_window; }));
         client.reset(id);
         EXPECT_TRUE(co_await client.run_until([&] { return client.at(id).closed; }));
       }},
      {"HandlerAnswersBeforeReading",
       [&](Client& client) -> asio::awaitable<void> {
         const auto id = client.request("POST", "/reject", 1024 * 1024);
         EXPECT_TRUE(co_await client.run_until([&] { return client.at(id).closed; }));
         const Exchange& ex = client.at(id);
         EXPECT_EQ(ex.status, 413u);
         EXPECT_EQ(ex.body, "too large");
         // RFC 9113 §8.1: complete response, then RST_STREAM(NO_ERROR) to stop the upload.
         EXPECT_TRUE(ex.reset_by_server);
         EXPECT_EQ(ex.error_code, NGHTTP2_NO_ERROR);
         EXPECT_LT(ex.uploaded, ex.upload_size);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](Client& client) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await c.abandon(client);
      }
      const auto upload = client.request("POST", "/upload", 512 * 1024);
      EXPECT_TRUE(co_await client.run_until([&] { return client.at(upload).closed; }));
      EXPECT_EQ(client.at(upload).body, std::to_string(512 * 1024));
    });
  }
}

// A client that never opens its receive window: the producer stops at the output bound, and a
// reset releases it.
TEST_F(Http2SessionTest, StreamedResponseWaitsForSlowClient) {
  run(
      [&](Client& client) -> asio::awaitable<void> {
        const auto id = client.request("GET", "/stream");  // endless
        EXPECT_TRUE(co_await client.run_until([&] { return client.at(id).body.size() == 65535; }));
        co_await client.run_until([] { return false; }, 100ms);
        EXPECT_LE(service_.produced, 65535 + settings_.output_bound + kChunk);
        EXPECT_EQ(service_.live_producers, 1);
        client.reset(id);
        EXPECT_TRUE(co_await client.run_until([&] { return service_.live_producers == 0; }));
      },
      {.client_opens_window = false});
}

// When the connection ends under them, a handler waiting for body bytes gets an error and a
// waiting producer is dropped, before serve_http2 returns.
TEST_F(Http2SessionTest, ConnectionEndReleasesWaitingHandlers) {
  struct Case {
    std::string_view name;
    bool break_protocol;  // else the client just closes
  };
  const Case cases[] = {{"ClientCloses", false}, {"ClientBreaksProtocol", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.bytes_read = 0;
    service_.produced = 0;
    service_.body_errors = 0;
    run(
        [&](Client& client) -> asio::awaitable<void> {
          client.request("POST", "/upload", 1024 * 1024, {}, 10 * 1024);
          client.request("GET", "/stream");
          EXPECT_TRUE(co_await client.run_until([&] {
            return service_.bytes_read == 10 * 1024 && service_.produced >= settings_.output_bound;
          }));
          if (c.break_protocol) {
            // A DATA frame on stream 0 is a connection error (RFC 9113 §6.1): GOAWAY, then close.
            co_await client.send_raw(std::string(9, '\0'));
            EXPECT_TRUE(co_await client.run_until([&] { return client.eof(); }));
            EXPECT_TRUE(client.goaway());
          }
        },
        {.client_opens_window = false});
    EXPECT_EQ(body_errors_at_return_, 1);
    EXPECT_EQ(live_producers_at_return_, 0);
  }
}

// A stream the client resets cancels its handler: the wait it is in ends, it never enters another,
// and the connection goes on serving.
TEST_F(Http2SessionTest, ResetStreamCancelsItsHandler) {
  run([&](Client& client) -> asio::awaitable<void> {
    const auto parked = client.request("GET", "/park");
    EXPECT_TRUE(co_await client.run_until([&] { return service_.park.entered == 1; }));
    client.reset(parked);
    EXPECT_TRUE(co_await client.run_until([&] { return service_.live_handlers == 0; }));
    const auto next = client.request("GET", "/hello");
    EXPECT_TRUE(co_await client.run_until([&] { return client.at(next).closed; }));
    EXPECT_EQ(client.at(next).body, "hello");
  });
  EXPECT_EQ(service_.park.entered, 1);
}

// The connection ending cancels every handler still waiting, so serve_http2 returns although what
// they wait for never comes.
TEST_F(Http2SessionTest, ConnectionEndCancelsWaitingHandlers) {
  run([&](Client& client) -> asio::awaitable<void> {
    client.request("GET", "/park");
    client.request("GET", "/park");
    EXPECT_TRUE(co_await client.run_until([&] { return service_.park.entered == 2; }));
  });
  EXPECT_EQ(service_.live_handlers, 0);
  EXPECT_EQ(service_.park.entered, 2);
}

}  // namespace
}  // namespace ovaro::http
