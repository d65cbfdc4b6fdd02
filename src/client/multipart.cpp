/*
 * Builds a multipart/form-data body holding one file part as a BodyStream. multipart_file formats
 * the opening boundary with the part headers, and the closing boundary, around one random
 * boundary. MultipartStream then yields the prefix, each chunk of the wrapped content unchanged,
 * and the suffix, in that order. The declared length is the content's length plus the framing
 * bytes, kept only when that sum fits in 64 bits. Content already held whole is wrapped in
 * WholeContent, so both overloads share the streaming path.
 */
#include "client/multipart.hpp"

#include <array>
#include <limits>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace ovaro::client {

namespace net = boost::asio;

namespace {

// 256 random bits: a boundary that no content will contain by chance.
std::string make_boundary() {
  std::array<unsigned char, 32> raw{};
  // When OpenSSL cannot supply the bytes, std::random_device fills them instead, each result cut
  // to its low 8 bits.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::random_device rd;
    for (auto& b : raw) {
      b = static_cast<unsigned char>(rd());
    }
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A dash goes before bytes 8, 16 and 24: 32 bytes give 64 hex digits in four groups of 16, so
    // the boundary is 67 characters.
    if (i != 0 && i % 8 == 0) {
      out += '-';
    }
    out += fmt::format("{:02x}", raw[i]);
  }
  return out;
}

// Passes through Prefix, Content and Done once. The prefix and suffix are moved out as they are
// yielded, so each goes out only once.
class MultipartStream final : public BodyStream {
 public:
  MultipartStream(std::string prefix, std::unique_ptr<BodyStream> content, std::string suffix,
                  std::optional<std::uint64_t> length)
      : prefix_(std::move(prefix)),
        content_(std::move(content)),
        suffix_(std::move(suffix)),
        length_(length) {}

  net::awaitable<std::expected<std::optional<std::string>, ClientError>> next() override {
    switch (stage_) {
      case Stage::Prefix:
        stage_ = Stage::Content;
        co_return std::move(prefix_);
      case Stage::Content: {
        // An error from the content, or any chunk, goes out unchanged. Only the content's end (an
        // empty optional) moves the stream on to the suffix.
        auto item = co_await content_->next();
        if (!item || *item) {
          co_return item;
        }
        stage_ = Stage::Done;
        co_return std::move(suffix_);
      }
      // Once the suffix is out, every later call reports the end.
      case Stage::Done:
        break;
    }
    co_return std::nullopt;
  }

  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  enum class Stage { Prefix, Content, Done };
  Stage stage_ = Stage::Prefix;
  std::string prefix_;
  std::unique_ptr<BodyStream> content_;
  std::string suffix_;
  std::optional<std::uint64_t> length_;
};

// Content held whole, handed over as one chunk.
class WholeContent final : public BodyStream {
 public:
  // bytes_ is declared before length_, so it is already filled when its size is read, and length()
  // stays right after next() has moved the bytes out.
  explicit WholeContent(std::string bytes) : bytes_(std::move(bytes)), length_(bytes_.size()) {}

  net::awaitable<std::expected<std::optional<std::string>, ClientError>> next() override {
    if (done_) {
      co_return std::nullopt;
    }
    done_ = true;
    co_return std::move(bytes_);
  }

  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  std::string bytes_;
  std::uint64_t length_;
  bool done_ = false;
};

}  // namespace

// Only the three bytes are replaced; a '%' already in the name stays as it is.
std::string quote_form_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MultipartBody multipart_file(std::string_view field_name, std::string_view file_name,
                             std::string_view part_content_type, std::unique_ptr<BodyStream> content,
                             std::optional<std::uint64_t> content_length) {
  // Prefix, suffix and the returned Content-Type all name this one boundary.
  const std::string boundary = make_boundary();
  std::string prefix = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
      boundary, quote_form_name(field_name), quote_form_name(file_name), part_content_type);
  std::string suffix = fmt::format("\r\n--{}--\r\n", boundary);
  // A declared content length comes from the incoming request: one so large that the framing would
  // not fit beside it in 64 bits declares nothing, and the body goes out chunked (its own limit
  // ends it long before).
  std::optional<std::uint64_t> length;
  // The suffix is always 75 bytes (CRLF, two dashes, the 67-character boundary, two dashes, CRLF).
  // With a 200-byte prefix, 1000 bytes of content declare 1275.
  const std::uint64_t framing = prefix.size() + suffix.size();
  // Comparing against max minus framing keeps the addition below from wrapping around.
  if (content_length && *content_length <= std::numeric_limits<std::uint64_t>::max() - framing) {
    length = *content_length + framing;
  }
  return MultipartBody{
      fmt::format("multipart/form-data; boundary={}", boundary),
      std::make_unique<MultipartStream>(std::move(prefix), std::move(content), std::move(suffix), length)};
}

MultipartBody multipart_file(std::string_view field_name, std::string_view file_name,
                             std::string_view part_content_type, std::string content) {
  auto whole = std::make_unique<WholeContent>(std::move(content));
  // The length is read into a local before the call, because the call's arguments may be evaluated
  // after `whole` has been moved.
  const auto length = whole->length();
  return multipart_file(field_name, file_name, part_content_type, std::move(whole), length);
}

}  // namespace ovaro::client
