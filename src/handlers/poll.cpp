/*
 * Serves the guest poll routes by reading the share link from the captured path under each route's
 * prefix, deriving the record's storage path, and loading the JSON poll record with the link's
 * key. The results page, and the page views of the vote and join routes, go through open_poll and
 * only render. The vote, resolve and join posts load with record::load_for_change, edit the JSON
 * and hand the record and its held lock to a record::Commit. That Commit also carries a log line,
 * a mail to the organizer and a "poll" notice, and a failed commit becomes a 500. The HTML comes
 * from the poll_pages renderers, and the JSON replies come from poll_json_error or
 * http::json_response.
 */
#include "handlers/poll.hpp"

#include <chrono>
#include <expected>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "escape.hpp"
#include "handlers/poll_pages.hpp"
#include "handlers/poll_record.hpp"
#include "handlers/record.hpp"
#include "handlers/share_link.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "util/time_text.hpp"
#include "util/unicode_text.hpp"
#include "util/unique_time.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;
using nlohmann::json;
using record::text_or;

namespace {

// The log target of every line written here, also passed to record::load, load_for_change and each
// record::Commit.
constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::poll";
// Both limits compare std::string::size() of trimmed UTF-8 text, so they count bytes: 40
// three-byte characters make 120 bytes and pass, while 41 make 123 and are refused.
constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxEmailBytes = 200;
// The start of the vote URL that poll_join returns, followed by the user domain, the poll id,
// "pwd", the key and the "e" query.
constexpr std::string_view kPublicPollPrefix = "/sys/roverod.wcgp/poll/~";

// A poll's share link and where its record is stored.
struct PollLink {
  // The parsed capture; its user_domain, resource_path and key are all read by the handlers below.
  ParsedPath link;
  // Built from the user domain, the poll folder and the resource path, and used for both the load
  // and the commit.
  std::string storage_path;
};

// The first load steps, before any storage call: the path must parse and stay inside the owner's
// poll folder (400 otherwise).
std::expected<PollLink, http::Response> read_poll_link(std::string_view prefix, std::string_view capture) {
  // An unparsable capture gives no value, so no storage call is made and the caller returns the
  // 400 as it stands.
  auto parsed = read_share_link(prefix, capture);
  if (!parsed) {
    return std::unexpected(http::status_response(400));
  }
  std::string storage_path =
      record::record_path(parsed->user_domain, poll::kPollFolder, parsed->resource_path);
  return PollLink{std::move(*parsed), std::move(storage_path)};
}

// The share link read and its record opened under its key, for the routes that only read.
asio::awaitable<std::expected<json, http::Response>> open_poll(const AppState& state,
                                                               const http::Request& req,
                                                               std::string_view handler,
                                                               std::string_view prefix,
                                                               std::string_view capture) {
  auto link = read_poll_link(prefix, capture);
  if (!link) {
    co_return std::unexpected(std::move(link.error()));
  }
  // A failed load yields a status code rather than a response, which status_response turns into
  // the HTTP reply.
  auto loaded = co_await record::load(state, link->storage_path, link->link.key, kTarget, req.span, handler);
  if (!loaded) {
    co_return std::unexpected(http::status_response(loaded.error()));
  }
  co_return std::move(*loaded);
}

std::string poll_status(const json& record) {
  return text_or(record, "status");
}

}  // namespace

http::Response poll_html_response(unsigned status, std::string body) {
  return http::html_response(status, std::move(body), http::PageHeaders{http::kNoStore, {}});
}

http::Response poll_json_error(unsigned status, std::string_view text) {
  return http::json_response(status, json{{"error", text}, {"ok", false}});
}

// ---- vote page and vote ----

asio::awaitable<http::Response> poll_page(const AppState& state, http::Request& req, std::string path) {
  // A missing or wrong key, or a bad path, ends here with the status that open_poll chose.
  auto record = co_await open_poll(state, req, "poll_page", "/poll/", path);
  if (!record) {
    co_return std::move(record.error());
  }
  // A closed poll shows the closed page to every visitor, whatever "e" names.
  if (poll::is_closed_status(poll_status(*record))) {
    co_return poll_html_response(200, poll::render_poll_closed_page(*record));
  }
  // A missing or undecodable "e" gives an empty prefill, which matches no participant, so the grid
  // shows vote buttons.
  const std::string prefill = poll::decode_prefill_email(req.query()).value_or(std::string());
  co_return poll_html_response(200, poll::render_vote_page(*record, prefill, state.config->server.logo_url));
}

asio::awaitable<http::Response> submit_vote(const AppState& state, http::Request& req, std::string path,
                                            VoteRequest vote) {
  auto link = read_poll_link("/poll/", path);
  if (!link) {
    co_return std::move(link.error());
  }
  // The record is loaded here under its lock, so a concurrent vote cannot interleave between this
  // read and the commit.
  auto held = co_await record::load_for_change(state, link->storage_path, link->link.key, kTarget, req.span,
                                               "submit_vote");
  if (!held) {
    co_return http::status_response(held.error());
  }
  json& poll_record = held->value;
  // apply_vote stores the marks either way; Appended only means the email was not yet a
  // participant, which is logged as a recovery.
  if (poll::apply_vote(poll_record, vote.email, vote.votes) == poll::VoteOutcome::Appended) {
    OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "submit_vote: participant missing, recover-inserting",
                 log::display("email", vote.email));
  }
  // The title, the slot labels and the organizer are all read before the record is moved into the
  // Commit. After that move, poll_record and the slots pointer into it must not be used.
  const std::string title = text_or(poll_record, "title", poll::kShortTitleDefault);
  const json* slots = record::array_at(poll_record, "slots");
  std::vector<std::string> lines;
  lines.reserve(vote.votes.size());
  for (const auto& [slot_id, mark] : vote.votes) {
    // There is one mail line per submitted mark, in the iteration order of vote.votes.
    lines.push_back(poll::poll_slot_label(slot_id, mark, slots));
  }
  const std::string organizer = text_or(poll_record, "organizer");
  record::Commit change(kTarget, link->storage_path, std::move(poll_record), std::move(*held->lock),
                        "poll vote write failed");
  change.log_after_write("poll vote submitted",
                         {log::display("email", vote.email), log::display("poll", link->link.resource_path)});
  change.mail(organizer, fmt::format("📊 {} voted on: {}", vote.email, title),
              fmt::format("{} voted on \"{}\".\n\nVotes:\n{}", vote.email, title, fmt::join(lines, "\n")));
  change.notice("poll", link->link.resource_path);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The queued log line, mail and notice travel inside the Commit; a false result from commit
  // becomes a bare 500.
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return http::status_response(500);
  }
  co_return http::json_response(200, json{{"ok", true}});
}

// ---- results and resolution ----

asio::awaitable<http::Response> poll_results(const AppState& state, http::Request& req, std::string path) {
  auto record = co_await open_poll(state, req, "poll_results", "/poll-results/", path);
  if (!record) {
    co_return std::move(record.error());
  }
  co_return poll_html_response(200, poll::render_poll_results(*record));
}

asio::awaitable<http::Response> poll_resolve(const AppState& state, http::Request& req, std::string path,
                                             ResolveRequest resolve) {
  auto link = read_poll_link("/poll-resolve/", path);
  if (!link) {
    co_return std::move(link.error());
  }
  // This is a reference into link, which lives for the whole coroutine.
  const std::string& poll_id = link->link.resource_path;
  auto held = co_await record::load_for_change(state, link->storage_path, link->link.key, kTarget, req.span,
                                               "poll_resolve");
  if (!held) {
    co_return http::status_response(held.error());
  }
  json& poll_record = held->value;
  // The code is checked before the status, so a caller without the code gets 403 even on a
  // resolved poll and never learns who resolved it.
  if (!poll::resolution_code_matches(resolve.code, text_or(poll_record, "resolveCode"))) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span, "submit_resolve: invalid code",
                 log::display("poll", poll_id));
    co_return poll_json_error(403, "invalid_code");
  }
  // Resolving twice is refused with 409. The reply names the earlier resolver, or "someone" when
  // resolvedBy is absent or has no name.
  if (poll_status(poll_record) == "resolved") {
    const json* by = record::object_at(poll_record, "resolvedBy");
    const std::string resolver = by == nullptr ? std::string("someone") : text_or(*by, "name", "someone");
    co_return http::json_response(409, json{{"error", "already_resolved"},
                                            {"ok", false},
                                            {"resolvedAt", text_or(poll_record, "resolvedAt")},
                                            {"resolvedBy", resolver}});
  }
  // Only an id present in the record's slots is accepted; any other id answers 400 "unknown_slot".
  const json* slot = poll::find_poll_entry(record::array_at(poll_record, "slots"), resolve.slot_id);
  if (slot == nullptr) {
    co_return poll_json_error(400, "unknown_slot");
  }
  const std::string slot_label = poll::slot_label(*slot);
  const std::string resolved_at = util::rfc3339_utc(std::chrono::system_clock::now());
  // A name of only white space trims to empty and is refused; the email is optional and stays
  // unchecked apart from trimming.
  const std::string name(util::trim_white_space(resolve.resolver_name));
  if (name.empty()) {
    co_return poll_json_error(400, "resolver_name_required");
  }
  const std::string email(util::trim_white_space(resolve.resolver_email.value_or(std::string())));

  json resolved_by{{"name", name}};
  // A blank email leaves the "email" key out of resolvedBy, which the results page's status line
  // relies on to show the name alone.
  if (!email.empty()) {
    resolved_by["email"] = email;
  }
  // These four fields are what status_line and the closed page read back as the resolution.
  poll_record["status"] = "resolved";
  poll_record["resolvedSlotId"] = resolve.slot_id;
  poll_record["resolvedBy"] = std::move(resolved_by);
  poll_record["resolvedAt"] = resolved_at;
  const std::string title = text_or(poll_record, "title", poll::kShortTitleDefault);
  // For example, the name "Ann" with the email "a@x" becomes "Ann <a@x>" in the mail.
  const std::string who = email.empty() ? name : fmt::format("{} <{}>", name, email);
  const std::string organizer = text_or(poll_record, "organizer");
  record::Commit change(kTarget, link->storage_path, std::move(poll_record), std::move(*held->lock),
                        "poll resolve write failed");
  change.log_after_write(
      "poll resolved by delegate",
      {log::display("poll", poll_id), log::display("slot", resolve.slot_id), log::display("by", name)});
  change.mail(
      organizer, fmt::format("✓ Poll resolved: {}", title),
      fmt::format("\"{}\" has been resolved to:\n\n  {}\n\nFixed by: {}\n\nOpen ovaro Calendar to review "
                  "participants and send iCal invites — the poll row is blue there now.",
                  title, slot_label, who));
  change.notice("poll", poll_id);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return http::status_response(500);
  }
  // The reply echoes the stored time and slot and adds the label computed from the slot.
  co_return http::json_response(200, json{{"ok", true},
                                          {"resolvedAt", resolved_at},
                                          {"resolvedSlotId", resolve.slot_id},
                                          {"slotLabel", slot_label}});
}

// ---- self-invitation ----

asio::awaitable<http::Response> poll_join_page(const AppState& state, http::Request& req, std::string path) {
  auto loaded = co_await open_poll(state, req, "poll_join_page", "/poll-join/", path);
  if (!loaded) {
    co_return std::move(loaded.error());
  }
  const json& poll_record = *loaded;
  // The join page is refused with a 403 page unless allowSelfInvite is true.
  if (!record::is_true(poll_record, "allowSelfInvite")) {
    co_return poll_html_response(
        403, poll::render_poll_not_open_page(text_or(poll_record, "title", poll::kShortTitleDefault),
                                             text_or(poll_record, "organizerName")));
  }
  const std::uint64_t limit =
      record::unsigned_at(poll_record, "selfInviteMax").value_or(poll::kSelfInviteMaxDefault);
  // The full check comes before the closed check, so a poll that is both full and closed shows the
  // full page.
  if (poll::participant_count(poll_record) >= limit) {
    co_return poll_html_response(
        403, poll::render_poll_full_page(text_or(poll_record, "title", poll::kShortTitleDefault), limit));
  }
  if (poll::is_closed_status(poll_status(poll_record))) {
    co_return poll_html_response(200, poll::render_poll_closed_page(poll_record));
  }
  co_return poll_html_response(
      200,
      poll::render_join_page(text_or(poll_record, "title", poll::kPageTitleDefault),
                             text_or(poll_record, "description"), text_or(poll_record, "organizerName"),
                             record::unsigned_at(poll_record, "duration").value_or(poll::kDurationDefault)));
}

asio::awaitable<http::Response> poll_join(const AppState& state, http::Request& req, std::string path,
                                          JoinRequest join) {
  // The path is parsed before the body is checked, so a bad link answers 400 before any input
  // error.
  auto link = read_poll_link("/poll-join/", path);
  if (!link) {
    co_return std::move(link.error());
  }
  const std::string name(util::trim_white_space(join.name));
  if (name.empty() || name.size() > kMaxNameBytes) {
    co_return poll_json_error(400, "name required (max 120 chars)");
  }
  // The address is lowercased, so the match against stored participants below is made on the
  // lowercased form.
  std::string address = util::to_lower_full(util::trim_white_space(join.email));
  // A blank email is allowed; a non-blank one needs an "@", no space and at most kMaxEmailBytes
  // bytes.
  if (!address.empty() && (address.find('@') == std::string::npos || address.size() > kMaxEmailBytes ||
                           address.find(' ') != std::string::npos)) {
    co_return poll_json_error(400, "email format invalid (leave blank to skip)");
  }
  // With no email, a guest address is built from a unique millisecond value, the process id and
  // the configured guest domain, before the record is loaded.
  const bool synthetic = address.empty();
  if (synthetic) {
    address = poll::guest_address(util::unique_unix_millis(), platform::process_id(),
                                  state.config->server.guest_email_domain);
  }

  auto held = co_await record::load_for_change(state, link->storage_path, link->link.key, kTarget, req.span,
                                               "poll_join");
  if (!held) {
    co_return http::status_response(held.error());
  }
  json& poll_record = held->value;
  // Both conditions are checked again under the lock, since the join page's checks ran in an
  // earlier request.
  if (!record::is_true(poll_record, "allowSelfInvite")) {
    co_return poll_json_error(403, "self-invite is disabled for this poll");
  }
  if (poll::is_closed_status(poll_status(poll_record))) {
    co_return poll_json_error(410, "poll is closed — the organizer has already picked a time");
  }
  // The reply names the poll's own id; a change takes the record with it.
  const std::string poll_id = text_or(poll_record, "id");
  // A participant who is already known keeps the stored spelling of their address. Nothing is
  // written, so no mail is sent and the participant limit is not checked.
  if (auto known = poll::stored_participant_email(record::array_at(poll_record, "participants"), address)) {
    address = std::move(*known);
    OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "poll self-invite join processed",
                 log::display("email", address), log::display("poll", link->link.resource_path));
  } else {
    // The limit applies only to new participants; for example, with the default limit and that
    // many participants, a new joiner gets 403.
    const std::uint64_t limit =
        record::unsigned_at(poll_record, "selfInviteMax").value_or(poll::kSelfInviteMaxDefault);
    if (poll::participant_count(poll_record) >= limit) {
      co_return poll_json_error(403, "this poll has reached its participant limit");
    }
    poll::add_participant(poll_record,
                          poll::joined_participant(
                              address, name, util::rfc3339_utc(std::chrono::system_clock::now()), synthetic));
    // These values are read before poll_record moves into the Commit.
    const std::string title = text_or(poll_record, "title", poll::kShortTitleDefault);
    const std::string organizer = text_or(poll_record, "organizer");
    record::Commit change(kTarget, link->storage_path, std::move(poll_record), std::move(*held->lock),
                          "poll join write failed");
    change.mail(organizer, fmt::format("🙋 {} joined poll: {}", name, title),
                fmt::format("{} <{}> joined your poll \"{}\" via the shareable link.\n\nOpen "
                            "ovaro → Calendar → {} to see them.",
                            name, address, title, title));
    change.notice("poll", link->link.resource_path);
    change.log_last("poll self-invite join processed",
                    {log::display("email", address), log::display("poll", link->link.resource_path)});
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (!co_await record::commit(executor, state, req.span, std::move(change))) {
      co_return http::status_response(500);
    }
  }
  // The poll id comes from the record's own "id" field. The address is base64-encoded and then
  // component-encoded, which decode_prefill_email reverses when the vote page is opened.
  const std::string vote_url = fmt::format("{}{}/{}/pwd/{}/?e={}", kPublicPollPrefix, link->link.user_domain,
                                           poll_id, link->link.key, encode_component(base64_encode(address)));
  co_return http::json_response(200, json{{"email", address}, {"ok", true}, {"voteUrl", vote_url}});
}

}  // namespace ovaro::handlers
