/*
 * Verifies and carries out signed unsubscribe links. Both handlers first run verify_unsub_link,
 * which recomputes link_signature from the configured secret and the query's list and address,
 * compares it with the given sig, and then checks the values' shape and the list's domain; the
 * first check that fails returns its error page. The GET handler only renders a confirmation page
 * that carries the same list, email and sig onward, so the POST runs the whole check again itself.
 * The POST builds one quoted command with unsubscribe_command and sends it through cli_execute.
 */
#include "handlers/unsubscribe.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "page_templates.hpp"
#include "pages/render.hpp"
#include "util/ascii.hpp"
#include "util/constant_time.hpp"
#include "util/utf8.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace unsub {

namespace {

constexpr std::size_t kSignatureBytes = 16;

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), util::ascii_lower);
  return out;
}

// For example, the value say"hi becomes "say\"hi". A quote inside the value therefore cannot close
// the quoted string early, and a trailing backslash cannot escape the closing quote.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
}

}  // namespace

std::string link_signature(std::string_view secret, std::string_view list, std::string_view email) {
  const std::string message = fmt::format("{}|{}", ascii_lowered(list), ascii_lowered(email));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t mac_length = 0;
  // A failed MAC, or one shorter than kSignatureBytes, returns an empty string, which
  // signature_matches then refuses.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
                mac.size(), &mac_length) == nullptr ||
      mac_length < kSignatureBytes) {
    return {};
  }
  std::string hex;
  hex.reserve(2 * kSignatureBytes);
  // Only the first 16 MAC bytes are written, each as two hex digits, giving 32 characters.
  for (std::size_t i = 0; i < kSignatureBytes; ++i) {
    fmt::format_to(std::back_inserter(hex), "{:02x}", mac[i]);
  }
  return hex;
}

bool signature_matches(std::string_view expected, std::string_view given) {
  // An empty expected value means the MAC failed, and it never matches, not even an empty given
  // sig.
  return !expected.empty() && util::constant_time_equal(expected, given);
}

bool list_domain_allowed(const std::vector<std::string>& allowed, std::string_view list) {
  if (allowed.empty()) {
    return true;
  }
  const std::size_t at = list.find('@');
  const std::string_view domain = at == std::string_view::npos ? std::string_view{} : list.substr(at + 1);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return util::ascii_iequals(domain, entry); });
}

// For example, list a@b and email c"d give LIST "a@b" UNSUBSCRIBE "c\"d".
std::string unsubscribe_command(std::string_view list, std::string_view email) {
  std::string line = "LIST ";
  append_quoted(line, list);
  line += " UNSUBSCRIBE ";
  append_quoted(line, email);
  return line;
}

}  // namespace unsub

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::unsubscribe";

// The template is built on first use and reused by every later call.
http::Response unsub_error_page(unsigned status, std::string_view message) {
  static const pages::Template page(pages::unsub_error);
  return http::html_response(status, page.render({pages::text("message", message)}));
}

// The checks shared by both methods, in order: the secret is set, the signature is right, the
// list is a full address, neither value holds a control character, U+FFFE or U+FFFF, the list's
// domain is accepted. The error page
// when one fails.
std::expected<void, http::Response> verify_unsub_link(const Unsub& settings, const UnsubQuery& query,
                                                      const log::Span* span) {
  // This is checked before any signature work. A missing secret is a configuration fault, so it
  // answers 503 and logs at WARN instead of blaming the link.
  if (settings.hmac_secret.empty()) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, span, "/unsub called but unsub.hmac_secret is not configured");
    return std::unexpected(unsub_error_page(503, "Unsubscribe endpoint not configured"));
  }
  // The signature is checked before the format checks, so a link with a wrong signature gets 403
  // whatever its values hold.
  const std::string expected = unsub::link_signature(settings.hmac_secret, query.list, query.email);
  if (!unsub::signature_matches(expected, query.sig)) {
    OVARO_LOG_IN(log::Level::Info, kTarget, span, "unsub signature mismatch",
                 log::display("list", query.list), log::display("email", query.email));
    return std::unexpected(unsub_error_page(403, "Invalid unsubscribe link"));
  }
  // Only the presence of an "@" is checked here; list_domain_allowed later reads the text after
  // the first one.
  if (query.list.find('@') == std::string::npos) {
    return std::unexpected(unsub_error_page(400, "list must be a full address (name@domain)"));
  }
  // A line break in either value would end the command line and start another one.
  if (has_control_character(query.list) || has_control_character(query.email)) {
    return std::unexpected(unsub_error_page(400, "list and email must not contain control characters"));
  }
  // The command reaches the mail server in an XML document, which cannot carry U+FFFE or U+FFFF:
  // any stand-in for one would name another address.
  if (util::has_xml_forbidden(query.list) || util::has_xml_forbidden(query.email)) {
    return std::unexpected(unsub_error_page(400, "list and email must not contain U+FFFE or U+FFFF"));
  }
  // This runs last, once the list is known to hold an "@" and no control character.
  if (!unsub::list_domain_allowed(settings.allowed_domains, query.list)) {
    OVARO_LOG_IN(log::Level::Info, kTarget, span, "unsub domain not in allowlist",
                 log::display("list", query.list));
    return std::unexpected(unsub_error_page(403, "List domain not accepted by this helper"));
  }
  return {};
}

}  // namespace

asio::awaitable<http::Response> unsub_confirm_page(const AppState& state, http::Request& req,
                                                   UnsubQuery query) {
  // The same checks run again in unsub_execute; this page renders only after they pass.
  auto verified = verify_unsub_link(state.config->unsub, query, req.span);
  if (!verified) {
    co_return std::move(verified.error());
  }
  static const pages::Template page(pages::unsub_confirm);
  // Each value goes into the page both as text and URL-encoded, and sig is passed through
  // unchanged, so that the POST can be verified with the same signature.
  co_return http::html_response(
      200, page.render({pages::text("email", query.email), pages::text("list", query.list),
                        pages::url("list_query", query.list), pages::url("email_query", query.email),
                        pages::text("sig", query.sig)}));
}

asio::awaitable<http::Response> unsub_execute(const AppState& state, http::Request& req, UnsubQuery query) {
  auto verified = verify_unsub_link(state.config->unsub, query, req.span);
  if (!verified) {
    co_return std::move(verified.error());
  }
  const std::string command = unsub::unsubscribe_command(query.list, query.email);
  // This is the only call that changes anything, so every check above must pass first. A failure
  // logs at DEBUG when the request was cancelled and at WARN otherwise, and the guest gets a 500
  // page.
  auto done = co_await state.ximss->cli_execute(command);
  if (!done) {
    OVARO_LOG_IN(storage_failure_level(done.error()), kTarget, req.span, "unsub CLI failed",
                 log::display("list", query.list), log::display("email", query.email),
                 log::display("err", ximss_error_text(done.error())));
    co_return unsub_error_page(
        500, "Unsubscribe failed. Please try again in a moment or email the list address manually.");
  }
  // A removal is logged at INFO with both values.
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "unsub CLI removed subscriber",
               log::display("list", query.list), log::display("email", query.email));
  static const pages::Template page(pages::unsub_done);
  co_return http::html_response(
      200, page.render({pages::text("email", query.email), pages::text("list", query.list)}));
}

}  // namespace ovaro::handlers
