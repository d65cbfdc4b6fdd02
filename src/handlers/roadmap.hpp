// The guest pages of the six feedback kinds: signature requests, slot bookings, forms, RSVPs, star
// ratings and approvals. Each kind shows its record as a card page (GET) and appends one guest
// response to it (POST); the page shells, the HTML answer and the empty refusal serve the owner's
// inbox as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "http/message.hpp"
#include "http/readers.hpp"

namespace ovaro::handlers {

// ---- answers and pages shared with the inbox ----

// An HTML page with Cache-Control "no-store".
[[nodiscard]] http::Response roadmap_html_response(unsigned status, std::string page);
// The refusal of every feedback route: the status, an empty body, Content-Type text/plain.
[[nodiscard]] http::Response empty_refusal(unsigned status);
// The current UTC time as "2025-03-07T09:05:00Z", the only timestamp written into records.
[[nodiscard]] std::string now_iso();

// Whole pages around a finished card; `title` is plain text (escaped here). The sign shell's
// title reads "Sign — {title}".
[[nodiscard]] std::string page_shell(std::string_view title, std::string body);
[[nodiscard]] std::string book_page_shell(std::string_view title, std::string body);
[[nodiscard]] std::string form_page_shell(std::string_view title, std::string body);
[[nodiscard]] std::string sign_page_shell(std::string_view title, std::string body);

// ---- pieces of the cards ----

// One slot choice of the booking page; a slot whose id is in `taken` is shown disabled.
[[nodiscard]] std::string slot_radio(const std::unordered_set<std::string>& taken,
                                     const nlohmann::json& slot);
// One field of a form page, from one element of the record's `fields`.
[[nodiscard]] std::string form_field_html(const nlohmann::json& field);
// One answer button of the RSVP page.
[[nodiscard]] std::string rsvp_button(std::string_view option);
// 0 counts as 1 star, more than 5 as 5.
[[nodiscard]] std::uint8_t clamp_stars(std::uint8_t stars);
// "★★★☆☆" for 3 stars (1 to 5).
[[nodiscard]] std::string star_text(std::uint8_t stars);

// ---- the routes ----

boost::asio::awaitable<http::Response> sign_page(const AppState& state, http::Request& req, std::string path);
boost::asio::awaitable<http::Response> sign_complete(const AppState& state, http::Request& req,
                                                     std::string path, SignForm form);
boost::asio::awaitable<http::Response> book_page(const AppState& state, http::Request& req, std::string path);
boost::asio::awaitable<http::Response> book_reserve(const AppState& state, http::Request& req,
                                                    std::string path, BookForm form);
boost::asio::awaitable<http::Response> form_page(const AppState& state, http::Request& req, std::string path);
boost::asio::awaitable<http::Response> form_submit(const AppState& state, http::Request& req,
                                                   std::string path, http::TextMap fields);
boost::asio::awaitable<http::Response> rsvp_page(const AppState& state, http::Request& req, std::string path);
boost::asio::awaitable<http::Response> rsvp_submit(const AppState& state, http::Request& req,
                                                   std::string path, RsvpForm form);
boost::asio::awaitable<http::Response> rate_page(const AppState& state, http::Request& req, std::string path);
boost::asio::awaitable<http::Response> rate_submit(const AppState& state, http::Request& req,
                                                   std::string path, RateForm form);
boost::asio::awaitable<http::Response> approve_page(const AppState& state, http::Request& req,
                                                    std::string path);
boost::asio::awaitable<http::Response> approve_submit(const AppState& state, http::Request& req,
                                                      std::string path, ApproveForm form);

}  // namespace ovaro::handlers
