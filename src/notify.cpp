#include "notify.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/http_client.hpp"
#include "http/message.hpp"
#include "log/log.hpp"

namespace ovaro {

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::notify";
constexpr std::string_view kHubUrl = "http://127.0.0.1:9085/publish";
constexpr std::string_view kNoticeKind = "feedbackChanged";
constexpr auto kHubDeadline = std::chrono::milliseconds(2000);

}  // namespace

std::string hub_notice_body(std::string_view account, std::string_view kind, std::string_view id) {
  // nlohmann::json keeps object keys in byte order; invalid UTF-8 is replaced, never thrown on.
  const nlohmann::json notice = {
      {"account", account}, {"kind", kNoticeKind}, {"payload", {{"id", id}, {"kind", kind}}}};
  return notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<std::optional<std::string>> post_hub_notice(std::string url, std::string body) {
  // A client of its own per notice, so no connection is kept between notices. The hub is plain
  // HTTP: the client loads no trust roots, which would cost more than the notice and block the
  // event loop that sends it.
  client::HttpClient http(nullptr);
  client::HeaderList headers{{std::string("Content-Type"), std::string("application/json")}};
  auto reply = co_await http.send("POST", url, std::move(headers), std::move(body), kHubDeadline);
  if (!reply) {
    co_return fmt::format("notify_hub: {} POST failed: {}", kNoticeKind, reply.error().text);
  }
  const unsigned status = reply->status();
  if (status < 200 || status > 299) {
    co_return fmt::format("notify_hub: {} returned HTTP {} {}", kNoticeKind, status,
                          http::reason_phrase(status));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> notify_hub(std::string account, std::string kind, std::string id) {
  if (account.empty()) {
    co_return;
  }
  if (auto warning = co_await post_hub_notice(std::string(kHubUrl), hub_notice_body(account, kind, id))) {
    LOG_WARN(kTarget, *warning);
  }
}

}  // namespace ovaro
