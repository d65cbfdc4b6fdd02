// The two plain types that handlers see: a protocol-free `Request` with a streamed body and a
// `Response` whose body is bytes or an async chunk producer. No Beast or nghttp2 type leaks here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/log.hpp"
#include "util/reusing_allocator.hpp"

namespace ovaro::http {

enum class Version { Http10, Http11, Http2 };

// "HTTP/1.1", the debug form the request span records.
[[nodiscard]] std::string_view version_text(Version v);

// Header fields in arrival order; names are kept lower-case. All text lives in one buffer, in
// blocks that the thread reuses once headers are gone, so that a request or response with a
// handful of fields costs no allocation once its thread is warm. A view that `get` or the
// iteration gives stays valid until the next change.
class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  class const_iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const Headers* h, std::size_t i) : h_(h), i_(i) {}
    Field operator*() const { return h_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Headers* h_ = nullptr;
    std::size_t i_ = 0;
  };

  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value of a field, matched without regard to case.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] Field at(std::size_t i) const {
    const Entry& e = entries_[i];
    return {std::string_view(data_).substr(e.offset, e.name_len),
            std::string_view(data_).substr(e.offset + e.name_len, e.value_len)};
  }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, entries_.size()}; }
  [[nodiscard]] const Headers& fields() const { return *this; }

 private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t name_len;
    std::uint32_t value_len;
  };
  std::basic_string<char, std::char_traits<char>, util::ReusingAllocator<char>> data_;
  std::vector<Entry, util::ReusingAllocator<Entry>> entries_;
};

// Why a body could not be read to its end.
struct BodyError {
  std::string text;
};

// The error of a body read offered no room: it could never make progress, and 0 would read as the
// end of the body.
inline constexpr std::string_view kEmptyReadBuffer = "read into an empty buffer";

// A request body read on demand: the connection takes the next bytes from the socket (HTTP/1.1)
// or opens the flow-control window (HTTP/2) only when the reader asks, so memory stays bounded by
// a few chunks whatever the body's size.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `buf.size()` bytes; 0 means the body has ended. An empty `buf` is an error.
  virtual boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(
      boost::asio::mutable_buffer buf) = 0;
  // The announced length (Content-Length), when there is one.
  [[nodiscard]] virtual std::optional<std::uint64_t> length_hint() const = 0;
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // raw request target: path and query, still percent-encoded
  Version version = Version::Http11;
  Headers headers;
  boost::asio::ip::tcp::endpoint peer;
  BodySource* body = nullptr;       // owned by the connection; never null while a handler runs
  const log::Span* span = nullptr;  // the request span, for events logged while answering

  [[nodiscard]] std::string_view path() const;                  // target up to "?"
  [[nodiscard]] std::optional<std::string_view> query() const;  // text after "?", when there is one
};

// A streamed response body: each call yields the next chunk, an empty optional at the end.
class ChunkProducer {
 public:
  virtual ~ChunkProducer() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() = 0;
};

// A body whose bytes last as long as the program (a fixed text): it is sent without a copy.
struct FixedText {
  std::string_view text;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, std::unique_ptr<ChunkProducer>, FixedText> body;

  [[nodiscard]] bool streamed() const { return body.index() == 1; }
  // The bytes of a body that is not streamed.
  [[nodiscard]] std::string_view bytes() const {
    if (const auto* fixed = std::get_if<FixedText>(&body)) {
      return fixed->text;
    }
    return std::get<std::string>(body);
  }
};

// A response with only a status and an empty body.
[[nodiscard]] Response status_response(unsigned status);
// A response with a body and its Content-Type.
[[nodiscard]] Response text_response(unsigned status, std::string_view content_type, std::string body);
// The same with a body that lasts as long as the program.
[[nodiscard]] Response text_response(unsigned status, std::string_view content_type, FixedText body);

// The reason phrase of a status, e.g. "Service Unavailable"; "<unknown status code>" for a number
// that has none.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

// The status a session sends for a handler's: a number outside 100-599 is no HTTP status, and the
// handler's fault is answered as 500.
[[nodiscard]] constexpr unsigned sendable_status(unsigned status) {
  return status < 100 || status > 599 ? 500 : status;
}

}  // namespace ovaro::http
