// The owner's inbox: one read-only page over every response that guests left on the owner's polls
// and feedback records, opened with the key of the owner's inbox configuration. It lists the seven
// record folders, reads each record once and writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handlers/app_state.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// GET /inbox/~{account}/pwd/{key}: the inbox page, or the empty refusal (400 bad path, 404 no
// configuration, 500 configuration not JSON, 403 wrong key).
boost::asio::awaitable<http::Response> inbox_page(const AppState& state, http::Request& req,
                                                  std::string path);

namespace inbox {

enum class Kind { Poll, Rsvp, Rating, Approval, Signature, Booking, Form };

// One record kind as the inbox shows it.
struct Module {
  Kind kind;
  std::string_view folder;    // under "~{account}/private/"
  std::string_view label;     // card, section heading and Type cell
  std::string_view list_key;  // the record's list of responses
  std::string_view noun;      // one response
  std::string_view css;       // class of the Type cell
};

// The seven kinds in display order (cards and sections).
[[nodiscard]] std::span<const Module> modules();

// The HTML fragment describing one response of a record of `kind`; every value taken from the
// entry is escaped.
[[nodiscard]] std::string response_summary(Kind kind, const nlohmann::json& entry);

// One record as a section lists it.
struct Item {
  std::string title;
  std::uint64_t count = 0;
  std::string block;
};

// Most responses first; equal counts by title in byte order; otherwise listing order.
void sort_items(std::vector<Item>& items);

// One timed response for "Recent activity".
struct RecentEntry {
  std::string at;
  const Module* module = nullptr;
  std::string title;
  std::string summary;
};

// Keeps the `limit` entries with the greatest `at` text, greatest first; equal texts keep the
// order in which they were collected. Called as entries arrive, so the list never grows far past
// `limit`.
void keep_newest(std::vector<RecentEntry>& entries, std::size_t limit);

}  // namespace inbox

}  // namespace ovaro::handlers
