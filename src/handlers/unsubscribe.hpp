// Signed one-click unsubscribe links of the mail server's mailing lists: the confirmation page
// (GET) and the removal (POST), which hands one LIST ... UNSUBSCRIBE command to the mail server.
// A link is good only with the signature made from the shared secret; nothing is stored here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// GET /unsub?list=…&email=…&sig=…: the confirmation page, or the error page.
boost::asio::awaitable<http::Response> unsub_confirm_page(const AppState& state, http::Request& req,
                                                          UnsubQuery query);

// POST /unsub?list=…&email=…&sig=…: removes the subscriber; the result page, or the error page.
boost::asio::awaitable<http::Response> unsub_execute(const AppState& state, http::Request& req,
                                                     UnsubQuery query);

namespace unsub {

// The link signature: the first 16 bytes of HMAC-SHA-256 keyed with `secret` over the ASCII
// lower-cased list, "|" and the ASCII lower-cased address, as 32 lower-case hexadecimal digits.
// Empty only when the MAC cannot be computed.
[[nodiscard]] std::string link_signature(std::string_view secret, std::string_view list,
                                         std::string_view email);

// Equal length, then every byte compared without stopping early.
[[nodiscard]] bool signature_matches(std::string_view expected, std::string_view given);

// True when `allowed` is empty, or when the text after the first "@" of `list` equals one of its
// entries with ASCII letters compared without regard to case.
[[nodiscard]] bool list_domain_allowed(const std::vector<std::string>& allowed, std::string_view list);

// The command line: LIST "{list}" UNSUBSCRIBE "{email}", each value a quoted string in which every
// double quote and backslash is preceded by a backslash.
[[nodiscard]] std::string unsubscribe_command(std::string_view list, std::string_view email);

}  // namespace unsub

}  // namespace ovaro::handlers
