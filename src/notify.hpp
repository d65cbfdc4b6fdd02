// Change notices to the notification hub on this machine, so that pages a record's owner has open
// can refresh. Fire-and-forget in effect: every failure ends in a WARN line, none reaches the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ovaro {

// The notice body: {"account":A,"kind":"feedbackChanged","payload":{"id":I,"kind":K}}.
[[nodiscard]] std::string hub_notice_body(std::string_view account, std::string_view kind,
                                          std::string_view id);

// Posts one notice body to `url` within 2 seconds. Nothing when the hub took it (2xx), else the
// WARN message that says why not.
boost::asio::awaitable<std::optional<std::string>> post_hub_notice(std::string url, std::string body);

// Posts one notice to http://127.0.0.1:9085/publish; an empty account sends nothing. Failures are
// only logged.
boost::asio::awaitable<void> notify_hub(std::string account, std::string kind, std::string id);

}  // namespace ovaro
