// What several routes read off a request besides its path: the client address that rate limits
// and log lines use, and the body length that the client declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace ovaro::handlers {

// The client of a request: the value of "cf-connecting-ip" when the TCP peer is this machine
// (IPv4 127.0.0.0/8 or exactly ::1; an IPv4-mapped address is not loopback) and the value is one
// IPv4 address in dotted decimal without leading zeros or one IPv6 address without zone or
// brackets; otherwise the peer's own address. A proxy elsewhere cannot choose its rate window.
[[nodiscard]] boost::asio::ip::address client_ip(const boost::asio::ip::tcp::endpoint& peer,
                                                 const http::Headers& headers);

// The first value of a header when every byte of it is visible ASCII (0x20-0x7E) or a tab;
// a value with any other byte counts as absent.
[[nodiscard]] std::optional<std::string_view> header_text(const http::Headers& headers,
                                                          std::string_view name);

// The first Content-Length value as a number: visible ASCII only, an optional "+", then decimal
// digits up to 2^64-1. Absent, unreadable or overflowing: no declared length.
[[nodiscard]] std::optional<std::uint64_t> declared_length(const http::Headers& headers);

}  // namespace ovaro::handlers
