// Outgoing HTTP/1.1 for the storage client, the hub and the conversion service: keep-alive
// connections per origin, TLS verified against the system's trust roots, request bodies whole or
// streamed, and a deadline for the callers that set one. No error text carries a request address.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ovaro::client {

enum class ClientErrorKind {
  Request,    // the request could not be formed (bad address, bad header field)
  Network,    // name resolution, connecting, sending, or the connection ending early
  Timeout,    // the request's deadline passed
  Tls,        // TLS set-up, handshake or certificate verification
  Protocol,   // the reply is not HTTP/1.x as expected
  Body,       // the request body's own source failed, or broke its declared length
  Cancelled,  // the calling task was cancelled (its own client has gone) before the reply came
};

// Why a request failed. `text` describes the failure ("connection refused", "timed out", "cancelled",
// "certificate verify failed: ...") and never holds the address, query, host or a credential;
// a body source's own error comes back unchanged, `over_limit` included.
// Not an aggregate on purpose: g++ 12 destroys a brace-initialised aggregate temporary twice when
// it is an argument inside a co_await expression, as in `co_await send(ClientError{...})`.
struct ClientError {
  ClientError() = default;
  ClientError(ClientErrorKind k, std::string t, bool limit = false)
      : kind(k), text(std::move(t)), over_limit(limit) {}

  ClientErrorKind kind = ClientErrorKind::Network;
  std::string text;
  bool over_limit = false;  // set by a body source that refused more bytes than it may pass
};

// Header fields added to a request, in order. The client sets Host, Content-Length and
// Transfer-Encoding itself and adds nothing else.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body pulled chunk by chunk: the client asks for the next chunk only once the previous
// one is on the wire, so memory stays bounded whatever the body's size.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk; an empty optional at the end. An error ends the request with that error.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next() = 0;
  // The exact total when known: sent as Content-Length, else the body goes out chunked.
  [[nodiscard]] virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

// The trust roots and TLS settings; built once at start-up (loading the system's roots is costly)
// and shared by every client.
class TlsContext;
[[nodiscard]] std::expected<std::shared_ptr<TlsContext>, ClientError> make_tls_context();

struct ClientReply {
  unsigned status = 0;
  std::string body;
};

namespace detail {
struct Exchange;
class Pool;
}  // namespace detail

// A reply whose head has arrived. The body is read only when asked; a reply dropped unread gives
// its connection back to the pool only when the rest of the reply had already arrived.
// Used on the loop that sent the request.
class ClientResponse {
 public:
  explicit ClientResponse(std::shared_ptr<detail::Exchange> exchange);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  [[nodiscard]] unsigned status() const;
  // When the server last sent bytes of this reply, its head or its body: a reader that gives up
  // can tell a server that sends from one that has stopped.
  [[nodiscard]] std::chrono::steady_clock::time_point last_heard() const;
  // Reads the rest of the reply whole, within what is left of the request's deadline. Once only.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, ClientError>> read_body();

 private:
  std::shared_ptr<detail::Exchange> x_;
};

// A streamed request body is cut short when the server answers before taking all of it: that
// answer is the reply (its connection is not reused), and the body's source is released.
//
// One client: its pool of idle connections is shared by every request made through it (and by its
// copies); it must go before the loops its connections ran on. Requests are awaited from
// coroutines on one-thread loops; an idle connection is reused only on the loop that opened it.
// No redirect is followed, no proxy is used. A request on a reused connection is sent again on a
// fresh one only when its first write failed with nothing sent: once any byte may have reached the
// server, a second copy could repeat what the server already did.
//
// A deadline bounds the whole request (resolving, connecting, the handshake, sending, and the reply,
// body included when it is read); at the deadline the call returns Timeout at once. Without one
// there is no time limit.
class HttpClient {
 public:
  // A null `tls` gives a client for plain HTTP only; an https address then fails with Tls. A reply
  // body longer than `reply_limit` ends its request with Protocol, "reply body too large".
  explicit HttpClient(std::shared_ptr<TlsContext> tls,
                      std::optional<std::uint64_t> reply_limit = std::nullopt);

  // Sends the request and reads the reply whole.
  [[nodiscard]] boost::asio::awaitable<std::expected<ClientReply, ClientError>> request(
      std::string_view method, std::string_view url, HeaderList headers, std::string body,
      std::optional<std::chrono::milliseconds> deadline = {});

  // Sends the request and returns once the reply's head has arrived. An empty body on GET or HEAD
  // sends no Content-Length.
  [[nodiscard]] boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(
      std::string_view method, std::string_view url, HeaderList headers, std::string body,
      std::optional<std::chrono::milliseconds> deadline = {});
  [[nodiscard]] boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(
      std::string_view method, std::string_view url, HeaderList headers, std::unique_ptr<BodyStream> body,
      std::optional<std::chrono::milliseconds> deadline = {});

  // When a server last sent bytes of a reply to any request of this client (and its copies): the
  // epoch of the steady clock when none has yet.
  [[nodiscard]] std::chrono::steady_clock::time_point last_heard() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace ovaro::client
