/*
 * Works out what several routes read off a request: the client address, the header values they
 * trust, and the declared body length. `client_ip` and `declared_length` both read through
 * `header_text`, so a header holding any control or non-ASCII byte is treated as absent by each of
 * them. Only a loopback peer's "cf-connecting-ip" header is consulted; every other peer is taken
 * as the client itself.
 */
#include "handlers/request_info.hpp"

#include <string_view>

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace {

bool is_loopback_peer(const asio::ip::address& a) {
  if (a.is_v4()) {
    return (a.to_v4().to_uint() >> 24) == 127;
  }
  return a.to_v6() == asio::ip::address_v6::loopback();
}

bool visible_ascii_or_tab(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) {
      return false;
    }
  }
  return true;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  // inet_pton, under both calls, refuses octets with leading zeros, brackets and ports; a zone
  // ("%eth0") is Asio's own extension and is refused here.
  if (text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string owned(text);
  // IPv4 is tried first; a text that is neither kind gives nullopt, and the caller then keeps the
  // peer's own address.
  if (const auto v4 = asio::ip::make_address_v4(owned, ec); !ec) {
    return asio::ip::address(v4);
  }
  if (const auto v6 = asio::ip::make_address_v6(owned, ec); !ec) {
    return asio::ip::address(v6);
  }
  return std::nullopt;
}

}  // namespace

asio::ip::address client_ip(const asio::ip::tcp::endpoint& peer, const http::Headers& headers) {
  const asio::ip::address own = peer.address();
  if (!is_loopback_peer(own)) {
    return own;
  }
  const auto forwarded = header_text(headers, "cf-connecting-ip");
  if (!forwarded) {
    return own;
  }
  // An unreadable forwarded value keeps the loopback peer rather than refusing the request.
  return parse_ip(*forwarded).value_or(own);
}

std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !visible_ascii_or_tab(*value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  const auto value = header_text(headers, "content-length");
  if (!value) {
    return std::nullopt;
  }
  std::string_view digits = *value;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  // A lone "+" or an empty value leaves no digits and counts as absent, not as zero.
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Keeps n*10+d within UINT64_MAX: for 18446744073709551616 the last digit 6 meets
    // n=1844674407370955161, which is above (UINT64_MAX-6)/10=1844674407370955160, so it is
    // refused; ending in 5 instead fits exactly.
    if (n > (UINT64_MAX - d) / 10) {
      return std::nullopt;
    }
    n = n * 10 + d;
  }
  return n;
}

}  // namespace ovaro::handlers
