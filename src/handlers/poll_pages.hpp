// The pages of a scheduling poll, built from the record alone: the vote page with its grid, the
// view-only results page with its tallies and lock dialog, the closed-poll page, and the join page
// with its two refusal pages. Each inserted text takes the escape its place on the page calls for;
// nothing here reads storage or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovaro::handlers::poll {

// The day label of a slot date written YYYY-MM-DD, "Mon 2 Mar 2026"; a text that does not read
// as a date comes back with every "<" written "&lt;".
[[nodiscard]] std::string poll_date_label(std::string_view date);

// The vote page's column heading of a date, "Mon<br><small>2 Mar</small>", with the same fallback.
[[nodiscard]] std::string poll_day_heading(std::string_view date);

// The address carried by the vote page's "e" query value (Base64 of the address, trailing "/"
// allowed), or none when the query has no such value or it does not decode to UTF-8 text.
[[nodiscard]] std::optional<std::string> decode_prefill_email(std::optional<std::string_view> raw_query);

// The vote page of an open poll. `record` is the whole stored value (an object or not);
// `prefill_email` picks the visitor among the participants; `logo_url` is the configured logo.
[[nodiscard]] std::string render_vote_page(const nlohmann::json& record, std::string_view prefill_email,
                                           std::string_view logo_url);

// The page shown for a resolved or cancelled poll; `picked` is the slot the poll was fixed to.
[[nodiscard]] std::string render_poll_closed_page(std::string_view title, std::string_view organizer_name,
                                                  std::string_view status, const nlohmann::json* picked,
                                                  std::string_view location);

// `render_poll_closed_page` with the record's own values.
[[nodiscard]] std::string render_poll_closed_page(const nlohmann::json& record);

// The view-only results page: tallies per slot, the best slots, the status line and, while the
// poll is open, the lock buttons and their dialog.
[[nodiscard]] std::string render_poll_results(const nlohmann::json& record);

// The self-invitation page and its two refusal pages.
[[nodiscard]] std::string render_join_page(std::string_view title, std::string_view description,
                                           std::string_view organizer_name, std::uint64_t duration);
[[nodiscard]] std::string render_poll_not_open_page(std::string_view title, std::string_view organizer_name);
[[nodiscard]] std::string render_poll_full_page(std::string_view title, std::uint64_t limit);

}  // namespace ovaro::handlers::poll
