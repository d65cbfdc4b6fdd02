/*
 * Exercises the HTTP client against a local TestServer whose handler returns a scripted Action for
 * each request it reads. Each test walks a table of rows, drives the client's coroutine to
 * completion on an io_context, and then checks both the reply or error and what the server
 * recorded: requests, header fields, connection and close counts. Fixture tests share one loop and
 * one client, so idle connections carry over from one call to the next within a test. Standalone
 * tests build their own loop and client when they need a body limit or their own TLS context.
 * Further cases cover the chunk channel's backpressure, exact multipart framing, and certificate
 * and host-name checks against a freshly generated self-signed certificate.
 */
#include "client/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "client/chunk_channel.hpp"
#include "client/multipart.hpp"
#include "test_server.hpp"

namespace ovaro::client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using test_support::act;
using test_support::Action;
using test_support::kUseTuple;
using test_support::reply;
using test_support::Seen;
using test_support::TestServer;

// A body given as a list of chunks (and errors), with an optional declared length.
class ListStream final : public BodyStream {
 public:
  // The declared length is stored as given and never checked against the chunks, so a row can
  // declare more or fewer bytes than the chunks hold.
  ListStream(std::vector<ChunkItem> items, std::optional<std::uint64_t> length)
      : items_(std::move(items)), length_(length) {}
  // Yields the items in order. An error item comes back as unexpected and still advances the
  // index, and once the index reaches the end every further call returns nullopt.
  net::awaitable<std::expected<std::optional<std::string>, ClientError>> next() override {
    if (i_ == items_.size()) {
      co_return std::nullopt;
    }
    ChunkItem& item = items_[i_++];
    if (!item) {
      co_return std::unexpected(item.error());
    }
    co_return std::optional<std::string>(*item);
  }
  // This is the declared length, not a sum: the chunks "ab", "", "cde" hold 5 bytes, yet a row may
  // pass 6 or 4 here.
  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  std::vector<ChunkItem> items_;
  // Index of the next item to hand out; it only grows, up to items_.size().
  std::size_t i_ = 0;
  std::optional<std::uint64_t> length_;
};

// Built once, on the first call, as a function-local static; every later caller gets a shared
// pointer to that same context.
std::shared_ptr<TlsContext> system_tls() {
  static const auto tls = make_tls_context();
  return *tls;
}

// restart() is needed because a previous run() leaves the context stopped, and a stopped context
// would return at once. run() blocks until no work is left, and get() then returns the coroutine's
// value or rethrows its exception.
template <typename T>
T run_on(net::io_context& ioc, net::awaitable<T> op) {
  auto result = net::co_spawn(ioc, std::move(op), net::use_future);
  ioc.restart();
  ioc.run();
  return result.get();
}

// Polls every millisecond for up to five seconds. The last check after the deadline still counts a
// condition that turned true just as time ran out.
template <typename Pred>
bool wait_for(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

using Reply = std::expected<ClientReply, ClientError>;

// Calls made through one fixture share ioc_ and client_, so the second call in a test can reuse
// the first call's connection.
class HttpClientTest : public ::testing::Test {
 protected:
  // Sends a whole in-memory body. An empty deadline is passed on unchanged as "no deadline".
  Reply call(std::string method, std::string url, HeaderList headers = {}, std::string body = {},
             std::optional<std::chrono::milliseconds> deadline = {}) {
    return run_on(ioc_, client_.request(method, url, std::move(headers), std::move(body), deadline));
  }
  // Sends a streamed body; the reply's body is not read.
  std::expected<unsigned, ClientError> stream(std::string url, std::string content_type,
                                              std::unique_ptr<BodyStream> body) {
    // Runs post_status to completion on the shared loop, so the connection it leaves behind is
    // available to the next call.
    return run_on(ioc_, post_status(client_, std::move(url), std::move(content_type), std::move(body)));
  }
  // Sends the body through send() and returns only the status, dropping the reply with its body
  // unread; the unread-reply test depends on exactly this.
  static net::awaitable<std::expected<unsigned, ClientError>> post_status(HttpClient& c, std::string url,
                                                                          std::string type,
                                                                          std::unique_ptr<BodyStream> body) {
    HeaderList headers;
    headers.emplace_back("Content-Type", std::move(type));
    auto response = co_await c.send("POST", url, std::move(headers), std::move(body));
    if (!response) {
      co_return std::unexpected(response.error());
    }
    co_return response->status();
  }

  // Declared first: the client's idle connections must go before their loop.
  net::io_context ioc_;
  HttpClient client_{system_tls()};
};

// The path is appended as is, query included, so the server's recorded target can be compared with
// it exactly.
std::string url_of(const TestServer& server, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", server.port(), path);
}

TEST_F(HttpClientTest, SendsWholeBodiesAndReturnsTheReplyAsIs) {
  // want_fields lists field names in lower case, as the server's recorded fields are compared. The
  // 8 in the POST row is the byte length of its 8-character body, and GET rows with empty bodies
  // expect no Content-Length at all.
  struct Row {
    std::string name;
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
    Action answer;
    HeaderList want_fields;  // besides Host, which comes first
  };
  const std::vector<Row> rows = {
      {"get without body", "GET", "/files/a.txt?x=1&y=%20", {}, "", reply(200, "hello"), {}},
      {"post with body",
       "POST",
       "/Session/s1/sync",
       {{"Content-Type", "application/xml"}},
       "<XIMSS/>",
       reply(201, "done"),
       {{"content-type", "application/xml"}, {"content-length", "8"}}},
      {"redirect not followed", "GET", "/old", {}, "", reply(302, "", "Location: /new\r\n"), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server for each row keeps its port, seen() list and connection count to that row
    // alone.
    TestServer server([&](const Seen&) { return row.answer; });
    const Reply got = call(row.method, url_of(server, row.path), row.headers, row.body);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->status, row.answer.status);
    EXPECT_EQ(got->body, row.answer.body);
    const auto seen = server.seen();
    // Exactly one request seen shows that the 302 reply was handed back to the caller rather than
    // followed to its Location.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, row.method);
    EXPECT_EQ(seen[0].target, row.path);
    EXPECT_EQ(seen[0].body, row.body);
    // Host comes first, followed by the row's fields in order; the comparison is of the whole
    // list, so any extra field the client added would fail it.
    HeaderList want = {{"host", fmt::format("127.0.0.1:{}", server.port())}};
    want.insert(want.end(), row.want_fields.begin(), row.want_fields.end());
    EXPECT_EQ(seen[0].fields, want);
  }
}

TEST_F(HttpClientTest, ReusesOnlyConnectionsTheServerKeeps) {
  struct Row {
    std::string name;
    Action answer;
    int want_connections;
  };
  // An HTTP/1.0 reply with no keep-alive field implies the connection closes, so the client must
  // open a new one for the second call.
  Action http10 = reply(200, "a");
  http10.version = "HTTP/1.0";
  // The server keeps every connection open: only what the reply says may stop the reuse.
  const std::vector<Row> rows = {
      {"keep-alive", reply(200, "a"), 1},
      {"connection close", reply(200, "a", "Connection: close\r\n"), 2},
      {"HTTP/1.0", http10, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server([&](const Seen&) { return row.answer; });
    // With two calls, a count of 1 means the second call reused the first connection and a count
    // of 2 means it dialled again.
    for (int i = 0; i < 2; ++i) {
      const Reply got = call("GET", url_of(server, "/"));
      ASSERT_TRUE(got.has_value()) << got.error().text;
    }
    EXPECT_EQ(server.connections(), row.want_connections);
  }
}

// An upload's 2xx reply is dropped unread: its connection is reused only when the whole reply had
// arrived, or the next request would read the rest of this one as its own reply.
TEST_F(HttpClientTest, UnreadReplyKeepsItsConnectionOnlyWhenComplete) {
  struct Row {
    std::string name;
    Action answer;
    int want_connections;
  };
  // The reply declares 10 body bytes but sends only 3, so it is still unfinished when the client
  // drops it, and that connection must not serve the next request.
  Action partial = reply(200, "<re");
  partial.declared_length = 10;
  const std::vector<Row> rows = {
      {"whole reply arrived", reply(200, "<response/>"), 1},
      {"body still to come", partial, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the upload gets the row's answer; the follow-up GET always gets "next", which would not
    // be read back as its body if stray bytes from the upload reply were left on the socket.
    TestServer server([&](const Seen& s) { return s.method == "POST" ? row.answer : reply(200, "next"); });
    // A single 4-byte chunk with a declared length of 4 sends the upload with Content-Length.
    const auto status = stream(url_of(server, "/upload"), "application/octet-stream",
                               std::make_unique<ListStream>(std::vector<ChunkItem>{"data"}, 4));
    ASSERT_TRUE(status.has_value()) << status.error().text;
    const Reply next = call("GET", url_of(server, "/after"));
    ASSERT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(server.connections(), row.want_connections);
  }
}

TEST_F(HttpClientTest, IdleConnectionClosedByTheServerIsReplacedBeforeUse) {
  Action answer = reply(200, "a");
  // The server closes after replying, but the reply does not say so, which leaves the client
  // holding an idle connection that is already dead.
  answer.close_after = true;
  TestServer server([&](const Seen&) { return answer; });
  ASSERT_TRUE(call("GET", url_of(server, "/one")).has_value());
  // Waits for the server side to close, then gives the FIN time to reach the client's socket so
  // the staleness is detectable before sending.
  ASSERT_TRUE(wait_for([&] { return server.closed() == 1; }));
  std::this_thread::sleep_for(20ms);  // let the server's FIN land
  // A POST is used so a resend would not be acceptable: passing needs the dead connection to be
  // noticed and replaced before any bytes go out, which gives 2 connections and 2 requests seen.
  const Reply got = call("POST", url_of(server, "/two"), {}, "body");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(HttpClientTest, RequestTheServerReceivedIsNeverSentTwice) {
  // The server reads each POST in full and then drops the connection without replying.
  TestServer server([](const Seen& s) { return s.method == "POST" ? act(Action::Kind::Drop) : reply(200); });
  ASSERT_TRUE(call("GET", url_of(server, "/")).has_value());
  const Reply got = call("POST", url_of(server, "/Session/s/sync"), {}, "<fileStore/>");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ClientErrorKind::Network);
  // The pause gives any resend time to arrive. Two requests (the GET and one POST) over one
  // connection show the POST went out on the reused connection and was never retried on a new one.
  EXPECT_EQ(got.error().text, "connection closed before the reply ended");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, FailuresNameTheirKindButNeverTheAddress) {
  struct Row {
    std::string name;
    bool listening;
    Action answer;
    std::optional<std::chrono::milliseconds> deadline;
    HeaderList headers;
    ClientErrorKind want_kind;
    std::string want_text;
  };
  const std::vector<Row> rows = {
      {"refused", false, {}, {}, {}, ClientErrorKind::Network, "connection refused"},
      {"deadline", true, act(Action::Kind::Stall), 200ms, {}, ClientErrorKind::Timeout, "timed out"},
      {"dropped",
       true,
       act(Action::Kind::Drop),
       {},
       {},
       ClientErrorKind::Network,
       "connection closed before the reply ended"},
      {"malformed", true, act(Action::Kind::Garbage), {}, {}, ClientErrorKind::Protocol, "malformed reply: "},
      {"field injection",
       true,
       reply(200),
       {},
       {{"X-Id", "1\r\nX-Evil: 1"}},
       ClientErrorKind::Request,
       "invalid request header field"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server([&](const Seen&) { return row.answer; });
    // For the refused row the port comes from an acceptor bound to port 0; the acceptor closes at
    // the end of the block, so nothing listens on that port when the client connects.
    unsigned short port = server.port();
    if (!row.listening) {
      net::io_context scratch;
      tcp::acceptor probe(scratch, {net::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    // The URL carries a user name, a password, the host, the port and a path, and none of them may
    // appear in the error text.
    const std::string url =
        fmt::format("http://127.0.0.1:{}/XIMSSLogin/?errorAsXML=1&userName=alice&password=s3cret%21", port);
    const auto start = std::chrono::steady_clock::now();
    const Reply got = call("GET", url, row.headers, "", row.deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, row.want_kind);
    // Only a prefix is matched, because the malformed-reply text goes on with detail after its
    // colon.
    EXPECT_TRUE(got.error().text.starts_with(row.want_text)) << got.error().text;
    const std::vector<std::string> secrets = {"s3cret", "alice", "127.0.0.1", "XIMSSLogin",
                                              std::to_string(port)};
    for (const std::string& secret : secrets) {
      EXPECT_EQ(got.error().text.find(secret), std::string::npos) << got.error().text;
    }
    // The deadline must be honoured without early expiry: at least the deadline elapsed, and less
    // than one second beyond it.
    if (row.deadline) {
      EXPECT_GE(took, *row.deadline);
      EXPECT_LT(took, *row.deadline + 1s);
    }
  }
}

// A caller cancelled while it waits (its own client has gone) is told so at once, with a deadline
// or without: such a wait did not time out, and nothing is wrong with the server.
TEST_F(HttpClientTest, CancelledCallerIsToldSoNotTimedOut) {
  // Runs once with no deadline and once with a 5 second deadline; the cancel arrives after 100ms
  // either way.
  for (const std::optional<std::chrono::milliseconds> deadline :
       {std::optional<std::chrono::milliseconds>{}, std::optional<std::chrono::milliseconds>{5s}}) {
    SCOPED_TRACE(deadline ? "deadline" : "no deadline");
    TestServer server([](const Seen&) { return act(Action::Kind::Stall); });
    net::cancellation_signal stop;
    net::steady_timer later(ioc_, 100ms);
    // Terminal cancellation is emitted on the slot bound to the spawned request's completion,
    // which is how the caller going away reaches the client.
    later.async_wait([&](const boost::system::error_code&) { stop.emit(net::cancellation_type::terminal); });
    const std::string url = url_of(server, "/x");
    const auto start = std::chrono::steady_clock::now();
    auto result = net::co_spawn(ioc_, client_.request("GET", url, {}, {}, deadline),
                                net::bind_cancellation_slot(stop.slot(), net::use_future));
    ioc_.restart();
    ioc_.run();
    const Reply got = result.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ClientErrorKind::Cancelled);
    EXPECT_EQ(got.error().text, "cancelled");
    // Finishing within 2 seconds shows the 5 second deadline never came into play; the Cancelled
    // kind shows the wait was not reported as a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

// A reply body past the client's limit fails the request, whether its length is announced or it
// streams without end; the connection is not kept.
TEST(HttpClientLimit, ReplyBodyIsBounded) {
  struct Row {
    std::string name;
    Action answer;
    bool accepted;
  };
  // The endless reply gets a 200 status so that any failure can only come from its body.
  Action endless = act(Action::Kind::Endless);
  endless.status = 200;
  // The limit is inclusive: 1000 bytes are accepted and 1001 are rejected, and a reply with no
  // announced size must be cut off instead of read forever.
  const std::vector<Row> rows = {
      {"within the limit", reply(200, std::string(1000, 'x')), true},
      {"announced beyond the limit", reply(200, std::string(1001, 'x')), false},
      {"endless chunked reply", endless, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server([&](const Seen&) { return row.answer; });
    net::io_context ioc;
    // No TLS context is given, which is enough here because every URL in this test is plain http;
    // the second argument is the 1000-byte reply body limit.
    HttpClient client(nullptr, 1000);
    const Reply got = run_on(ioc, client.request("GET", url_of(server, "/big"), {}, {}));
    if (row.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ClientErrorKind::Protocol);
    EXPECT_EQ(got.error().text, "reply body too large");
  }
}

TEST_F(HttpClientTest, StreamedBodyGoesOutWithItsLengthOrChunked) {
  struct Row {
    std::string name;
    std::optional<std::uint64_t> length;
    std::optional<std::string> want_length_field;  // none: chunked
    std::string want_error;                        // empty: success
  };
  // The chunks hold 5 bytes: a length of 5 goes out as Content-Length, none goes out chunked, and
  // 6 or 4 must fail before the server records a request.
  const std::vector<Row> rows = {
      {"declared length", 5, "5", ""},
      {"unknown length", std::nullopt, std::nullopt, ""},
      {"shorter than declared", 6, std::nullopt, "request body shorter than its declared length"},
      {"longer than declared", 4, std::nullopt, "request body longer than its declared length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server([](const Seen&) { return reply(200); });
    // The empty middle chunk must not end a chunked body early, since a zero-size chunk is the
    // chunked terminator; the server must still receive "abcde".
    auto body = std::make_unique<ListStream>(std::vector<ChunkItem>{"ab", "", "cde"}, row.length);
    const auto got = stream(url_of(server, "/upload"), "application/octet-stream", std::move(body));
    if (!row.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ClientErrorKind::Body);
      EXPECT_EQ(got.error().text, row.want_error);
      // The pause gives a wrongly completed request time to reach the server before checking that
      // none did.
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(server.seen().empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, 200u);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "abcde");
    std::optional<std::string> length_field;
    std::optional<std::string> coding_field;
    for (const auto& [name, value] : seen[0].fields) {
      if (name == "content-length") {
        length_field = value;
      } else if (name == "transfer-encoding") {
        coding_field = value;
      }
    }
    EXPECT_EQ(length_field, row.want_length_field);
    // Exactly one framing field must appear: Content-Length when a length was declared, otherwise
    // Transfer-Encoding with the value chunked.
    EXPECT_EQ(coding_field, row.want_length_field ? std::nullopt : std::optional<std::string>("chunked"));
  }
}

// The feeder's refusal travels through the channel and the form and ends the request unchanged.
TEST_F(HttpClientTest, BodySourceErrorEndsTheRequestWithItsTextAndFlag) {
  TestServer server([](const Seen&) { return reply(200); });
  // The feeder runs detached on the same loop as the upload, sending "abc" and then an error whose
  // third field sets over_limit.
  auto [sender, receiver] = make_chunk_channel();
  auto feed = [](ChunkSender s) -> net::awaitable<void> {
    co_await s.send(std::string("abc"));
    co_await s.send(std::unexpected(ClientError{ClientErrorKind::Body, "upload exceeded 3 bytes", true}));
  };
  net::co_spawn(ioc_, feed(std::move(sender)), net::detached);
  MultipartBody form =
      multipart_file("fileData", "a.bin", "application/octet-stream", std::move(receiver), {});
  const auto got = stream(url_of(server, "/upload"), form.content_type, std::move(form.body));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ClientErrorKind::Body);
  EXPECT_EQ(got.error().text, "upload exceeded 3 bytes");
  EXPECT_TRUE(got.error().over_limit);
  // Nothing recorded by the server means the request was abandoned before it was complete.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClientMultipart, FramingIsExact) {
  for (const std::optional<std::uint64_t> declared :
       {std::optional<std::uint64_t>(11), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(declared ? "with length" : "without length");
    auto content = std::make_unique<ListStream>(std::vector<ChunkItem>{"hello", " world"}, std::nullopt);
    MultipartBody form =
        multipart_file("fileData", "a\"b\r\nc.txt", "application/octet-stream", std::move(content), declared);
    const std::string_view prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(form.content_type.starts_with(prefix));
    const std::string boundary = form.content_type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 67u);
    const std::string want = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"fileData\"; filename=\"a%22b%0D%0Ac.txt\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nhello world\r\n--{0}--\r\n",
        boundary);
    net::io_context ioc;
    // Drains the body into one string, stopping at the end marker or at the first error.
    const std::string sent = run_on(ioc, [](BodyStream& body) -> net::awaitable<std::string> {
      std::string all;
      while (auto item = co_await body.next()) {
        if (!*item) {
          break;
        }
        all += **item;
      }
      co_return all;
    }(*form.body));
    EXPECT_EQ(sent, want);
    // With a declared content length, the form reports its exact total size: the framing plus the
    // 11 content bytes, which equals want.size().
    EXPECT_EQ(form.body->length(), declared ? std::optional<std::uint64_t>(want.size()) : std::nullopt);
  }
  // A declared length that leaves no room for the framing declares nothing: the body goes chunked.
  for (const std::uint64_t huge :
       {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 100}) {
    MultipartBody form =
        multipart_file("fileData", "a.bin", "application/octet-stream",
                       std::make_unique<ListStream>(std::vector<ChunkItem>{}, std::nullopt), huge);
    EXPECT_EQ(form.body->length(), std::nullopt) << huge;
  }
}

// Sends `count` chunks, then ends; records how many sends were accepted and whether one failed.
net::awaitable<void> produce(ChunkSender sender, int count, std::atomic<int>* accepted,
                             std::atomic<bool>* refused) {
  for (int i = 0; i < count; ++i) {
    // A falsy send result means the chunk was refused; the loop records that and stops without
    // counting it.
    if (!co_await sender.send(fmt::format("c{}", i))) {
      *refused = true;
      co_return;
    }
    ++*accepted;
  }
}

// The channel holds four chunks: the fifth send waits, and 30ms later still only four have been
// accepted.
TEST(HttpClientChannel, HoldsFourChunksThenMakesTheSenderWait) {
  auto [sender, receiver] = make_chunk_channel();
  std::atomic<int> accepted{0};
  std::atomic<bool> refused{false};
  // Once produce ends, this loop runs out of work, so the producer thread's run() returns and
  // join() can complete.
  net::io_context producer_loop;  // the sender on its own thread, as an upload feeder may be
  net::co_spawn(producer_loop, produce(std::move(sender), 6, &accepted, &refused), net::detached);
  std::thread producer([&] { producer_loop.run(); });
  ASSERT_TRUE(wait_for([&] { return accepted == 4; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(accepted, 4);

  net::io_context consumer_loop;
  // Draining on another loop and thread frees room in the channel, which lets the waiting sender
  // finish all six chunks in order.
  const auto got = run_on(consumer_loop, [](ChunkReceiver& r) -> net::awaitable<std::vector<std::string>> {
    std::vector<std::string> all;
    while (auto item = co_await r.next()) {
      if (!*item) {
        break;
      }
      all.push_back(**item);
    }
    co_return all;
  }(*receiver));
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5"}));
  EXPECT_FALSE(refused);
}

TEST(HttpClientChannel, SenderFailsOnceTheReceiverHasGone) {
  auto [sender, receiver] = make_chunk_channel();
  std::atomic<int> accepted{0};
  std::atomic<bool> refused{false};
  net::io_context producer_loop;
  net::co_spawn(producer_loop, produce(std::move(sender), 10, &accepted, &refused), net::detached);
  std::thread producer([&] { producer_loop.run(); });
  ASSERT_TRUE(wait_for([&] { return accepted == 4; }));
  // Dropping the receiver must wake the sender waiting on the fifth chunk with a failure; if it
  // did not, produce would never end and join() would hang.
  receiver.reset();  // the upload request ended while the sender waits on a full channel
  producer.join();
  EXPECT_EQ(accepted, 4);
  EXPECT_TRUE(refused);
}

// A self-signed certificate for "localhost" (name only, no address), written as PEM.
struct SelfSigned {
  SelfSigned() {
    // An EC key on the P-256 curve; the version value 2 means X.509 v3, which is needed for the
    // extensions added below.
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day ahead, so it counts as current throughout the test.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Using the subject as the issuer, and signing with the certificate's own key below, makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // CA:TRUE lets the certificate act as its own trusted root; the alternative name holds only
    // the DNS name, so a connection by address must fail the name check.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    // The PEM file is written so it can be named through SSL_CERT_FILE; the destructor deletes it.
    path = testing::TempDir() + "http_client_test_ca.pem";
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
  ~SelfSigned() { std::remove(path.c_str()); }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
  std::string path;
};

// Trust comes only from the system's default roots; SSL_CERT_FILE is how a machine names them.
std::shared_ptr<TlsContext> tls_trusting(const std::string& pem) {
  // The variable is set only around make_tls_context, so this one context loads the given file as
  // its default roots while later contexts read the system's own.
  setenv("SSL_CERT_FILE", pem.c_str(), 1);
  auto tls = make_tls_context();
  unsetenv("SSL_CERT_FILE");
  return *tls;
}

TEST(HttpClientTls, VerifiesTheChainAndTheHostName) {
  SelfSigned self_signed;
  ssl::context server_tls(ssl::context::tls_server);
  // The server presents the same certificate and key that the client is asked to trust.
  ASSERT_EQ(SSL_CTX_use_certificate(server_tls.native_handle(), self_signed.cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_tls.native_handle(), self_signed.key.get()), 1);
  struct Row {
    std::string name;
    bool trusted;
    std::string host;
    std::string want_error;  // empty: success
  };
  // The first row fails on the chain; the third trusts the chain but connects by the loopback
  // address, which is absent from the certificate's names.
  const std::vector<Row> rows = {
      {"untrusted self-signed", false, "localhost", "certificate verify failed: self-signed certificate"},
      {"trusted, name matches", true, "localhost", ""},
      {"trusted, address not in the certificate", true, "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server([](const Seen&) { return reply(200, "secure"); }, &server_tls);
    net::io_context ioc;
    // Each row gets its own client, so a trusted context never leaks into the untrusted row.
    HttpClient client(row.trusted ? tls_trusting(self_signed.path) : system_tls());
    const Reply got = run_on(
        ioc, client.request("GET", fmt::format("https://{}:{}/?password=s3cret", row.host, server.port()), {},
                            {}));
    if (row.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->body, "secure");
      ASSERT_EQ(server.seen().size(), 1u);
      // The Host field is the first recorded field and must carry the name the client was given,
      // together with the port.
      EXPECT_EQ(server.seen()[0].fields.front().second, fmt::format("localhost:{}", server.port()));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ClientErrorKind::Tls);
    EXPECT_TRUE(got.error().text.starts_with(row.want_error)) << got.error().text;
    // The error must not name the host, and the server must record no request, because the
    // handshake failed before anything was sent.
    EXPECT_EQ(got.error().text.find(row.host), std::string::npos) << got.error().text;
    EXPECT_TRUE(server.seen().empty());
  }
}

}  // namespace
}  // namespace ovaro::client
