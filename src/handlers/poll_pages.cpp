/*
 * Renders the HTML of the guest poll pages from the JSON poll record: the vote page, the
 * closed-poll page, the results page, the join page and two join refusals. Each renderer reads
 * fields through text_or, array_at and object_at, escapes each value for where it lands, builds
 * fragments with fmt, and fills a pages::Template that is built once on first use. The results
 * page tallies the marks of responded participants per slot, picks the best slots and orders rows
 * by date, then time. Dates of the form year-month-day become weekday labels, and any other date
 * text is shown escaped as it stands.
 */
#include "handlers/poll_pages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "escape.hpp"
#include "handlers/poll_record.hpp"
#include "handlers/record.hpp"
#include "page_templates.hpp"
#include "pages/render.hpp"
#include "util/unicode_text.hpp"
#include "util/utf8.hpp"

namespace ovaro::handlers::poll {

using nlohmann::json;
using record::array_at;
using record::is_true;
using record::object_at;
using record::text_or;

namespace {

// Writes those of "&", "<" and '"' that `set` names as entities and keeps every other character.
// The poll pages escape each value with exactly the set its place needs ("&" and "<" in element
// text, the quote too where a title may also stand in an attribute).
std::string escape_only(std::string_view text, std::string_view set) {
  std::string out;
  out.reserve(text.size());
  // For example, with the set "&<", the text a<b" becomes a&lt;b" and the quote stays as written.
  for (const char c : text) {
    if (set.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += "&quot;";
    }
  }
  return out;
}

std::string element_text(std::string_view text) {
  return escape_only(text, "&<");
}

// ---- dates ----

struct DateParts {
  std::int64_t year = 0;
  std::uint64_t month = 0;
  std::uint64_t day = 0;
};

// An optional "+" (or, for a signed type, "-"), then digits only; 0 for anything else, an
// overflow included.
template <class Int>
Int number_or_zero(std::string_view text) {
  // The sign is checked by hand because from_chars accepts no "+", and for unsigned types no "-".
  std::size_t digits_at = 0;
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  } else if (std::is_signed_v<Int> && text.starts_with('-')) {
    digits_at = 1;  // from_chars reads the minus sign itself
  }
  // The first character after any sign must be a digit, so "", "+" and "-5" read as an unsigned
  // all give 0.
  if (text.size() <= digits_at || text[digits_at] < '0' || text[digits_at] > '9') {
    return 0;
  }
  Int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "7x" gives 0, "07" gives 7, and an out-of-range value such as
  // ten nines for an int32 gives 0.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::optional<DateParts> read_date(std::string_view text) {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    // This check runs before each store, so a text with three dashes, which makes a fourth piece,
    // returns nullopt.
    if (count == pieces.size()) {
      return std::nullopt;
    }
    pieces[count++] =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) {
      break;
    }
    start = dash + 1;
  }
  // Fewer than three pieces, such as text with no dash, is not a date.
  if (count != pieces.size()) {
    return std::nullopt;
  }
  // A zero field means unreadable, so a year of 0 is refused. A leading "-" makes the first piece
  // empty, so negative years never parse. Months and days are not range-checked: month 13 passes,
  // and month_name then yields an empty name.
  const DateParts parts{number_or_zero<std::int32_t>(pieces[0]), number_or_zero<std::uint32_t>(pieces[1]),
                        number_or_zero<std::uint32_t>(pieces[2])};
  if (parts.year == 0 || parts.month == 0 || parts.day == 0) {
    return std::nullopt;
  }
  return parts;
}

// Zeller's congruence for the Gregorian calendar; the day is not checked against its month.
std::string_view weekday_name(const DateParts& d) {
  static constexpr std::array<std::string_view, 7> kNames = {"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};
  auto m = static_cast<std::int64_t>(d.month);
  std::int64_t y = d.year;
  // Zeller's method counts January and February as months 13 and 14 of the year before.
  if (d.month == 1 || d.month == 2) {
    m += 12;
    y -= 1;
  }
  // k is the year within its century and j is the century; y / 400 equals j / 4 for the
  // non-negative years read_date gives.
  const std::int64_t k = y % 100;
  const std::int64_t j = y / 100;
  std::int64_t h = (static_cast<std::int64_t>(d.day) + (13 * (m + 1)) / 5 + k + k / 4 + y / 400 + 5 * j) % 7;
  // In C++ the % of a negative sum is negative, and adding 7 brings it into the table's range 0 to
  // 6, where 0 is "Sat".
  if (h < 0) {
    h += 7;
  }
  return kNames[static_cast<std::size_t>(h)];
}

std::string_view month_name(std::uint64_t month) {
  static constexpr std::array<std::string_view, 12> kNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Any month outside 1 to 12 maps to an empty view, not to an index out of range.
  return month >= 1 && month <= 12 ? kNames[month - 1] : std::string_view{};
}

// "{weekday} {day} {month} {year}" of a date that reads as one.
std::optional<std::string> computed_date_label(std::string_view date) {
  const auto parts = read_date(date);
  if (!parts) {
    return std::nullopt;
  }
  // The numbers print without padding, so a day piece of "05" shows as 5.
  return fmt::format("{} {} {} {}", weekday_name(*parts), parts->day, month_name(parts->month), parts->year);
}

// ---- record values shared by the pages ----

std::size_t responded_count(const json* participants) {
  // An absent participants array counts as no responses.
  if (participants == nullptr) {
    return 0;
  }
  return static_cast<std::size_t>(std::count_if(participants->begin(), participants->end(),
                                                [](const json& p) { return is_true(p, "responded"); }));
}

std::size_t size_of(const json* array) {
  return array == nullptr ? 0 : array->size();
}

// An absent array reads as an empty one.
const json& elements_of(const json* array) {
  // This is a static object, so the returned reference stays valid after the call.
  static const json kEmpty = json::array();
  return array == nullptr ? kEmpty : *array;
}

// ---- vote page ----

struct Mark {
  std::string_view cls;
  std::string_view symbol;
  // This is the inline text colour that the response table uses; the vote grid uses cls instead.
  std::string_view colour;
};

std::optional<Mark> known_mark(const json* votes, std::string_view slot_id) {
  // An absent votes object, a missing slot and any other mark text all give nullopt, which the
  // callers show as "·".
  const std::string mark = votes == nullptr ? std::string() : text_or(*votes, slot_id);
  if (mark == "preferred") {
    return Mark{"preferred", "★", "#d97706"};
  }
  if (mark == "available") {
    return Mark{"available", "✓", "#059669"};
  }
  if (mark == "unavailable") {
    return Mark{"unavailable", "✗", "#dc2626"};
  }
  return std::nullopt;
}

// The data-vote values are the three mark texts that known_mark and tally_votes recognise.
constexpr std::string_view kCellButtons =
    R"(<div class="cellBtns"><button class="cellBtn preferred" data-vote="preferred" title="Preferred">★</button>)"
    R"(<button class="cellBtn available" data-vote="available" title="Available">✓</button>)"
    R"(<button class="cellBtn unavailable" data-vote="unavailable" title="Unavailable">✗</button></div>)";

// The grid: days across, start times down. `voter_votes` is set only for a visitor who has
// already voted; their stored marks then stand in place of the buttons.
std::string vote_grid(const json& slots, bool already_voted, const json* voter_votes) {
  // The sets sort days and start times by byte order, for example "09:00" before "10:00". The
  // string_views point into slots, which outlives this function.
  std::set<std::string_view> days;
  std::set<std::string_view> times;
  std::map<std::string_view, std::string> end_times;
  std::map<std::pair<std::string_view, std::string_view>, const json*> cells;
  for (const auto& slot : slots) {
    const auto date = slot.is_object() ? slot.find("date") : slot.end();
    const auto time = slot.is_object() ? slot.find("time") : slot.end();
    // Slots that are not objects, or that lack a string date or time, are left out of the grid.
    if (date == slot.end() || time == slot.end() || !date->is_string() || !time->is_string()) {
      continue;
    }
    const std::string_view day = date->get_ref<const std::string&>();
    const std::string_view start = time->get_ref<const std::string&>();
    days.insert(day);
    times.insert(start);
    // try_emplace keeps the end time of the first slot with a given start, so later slots with the
    // same start cannot change the row label.
    end_times.try_emplace(start, text_or(slot, "endTime"));
    // A later slot with the same day and start replaces an earlier one in the cell map.
    cells[{day, start}] = &slot;
  }

  std::string out = R"(<div class="gridWrap"><table class="voteGrid"><thead><tr><th class="corner"></th>)";
  for (const auto day : days) {
    fmt::format_to(std::back_inserter(out), R"(<th><div class="daycell">{}</div></th>)",
                   poll_day_heading(day));
  }
  out += "</tr></thead><tbody>";
  for (const auto start : times) {
    fmt::format_to(
        std::back_inserter(out),
        R"(<tr><th class="timecell"><span class="tstart">{}</span><span class="tend">{}</span></th>)",
        element_text(start), element_text(end_times[start]));
    for (const auto day : days) {
      const auto cell = cells.find({day, start});
      if (cell == cells.end()) {
        out += R"(<td class="empty">·</td>)";
        continue;
      }
      const std::string id = text_or(*cell->second, "id");
      if (!already_voted) {
        // Before voting, each filled cell carries its slot id for the script and shows the three
        // buttons.
        fmt::format_to(std::back_inserter(out), R"(<td class="filled" data-id="{}">{}</td>)", attr_escape(id),
                       kCellButtons);
        continue;
      }
      // After voting, a slot the visitor left unmarked shows "·" rather than buttons.
      const auto mark = known_mark(voter_votes, id);
      if (mark) {
        fmt::format_to(std::back_inserter(out),
                       R"(<td class="filled"><span class="cellVote {}">{}</span></td>)", mark->cls,
                       mark->symbol);
      } else {
        out += R"(<td class="filled"><span class="cellVote">·</span></td>)";
      }
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
  return out;
}

// Everybody's answers, one row per participant who has responded, one column per slot in file order.
std::string response_table(const json& slots, const json& participants) {
  std::string out = R"(<div class="results"><h3>Current Responses</h3><table><tr><th>Participant</th>)";
  for (const auto& slot : slots) {
    fmt::format_to(std::back_inserter(out), "<th>{}<br><small>{}</small></th>",
                   element_text(text_or(slot, "date")), element_text(text_or(slot, "time")));
  }
  out += "</tr>";
  for (const auto& participant : participants) {
    if (!is_true(participant, "responded")) {
      continue;
    }
    // The name falls back to the email, and then to "?".
    const std::string name = text_or(participant, "name", text_or(participant, "email", "?"));
    fmt::format_to(std::back_inserter(out), "<tr><td>{}</td>", escape_only(name, "<"));
    const json* votes = object_at(participant, "votes");
    for (const auto& slot : slots) {
      const auto mark = known_mark(votes, text_or(slot, "id"));
      if (mark) {
        fmt::format_to(std::back_inserter(out),
                       R"(<td style="text-align:center"><span style="color:{}">{}</span></td>)", mark->colour,
                       mark->symbol);
      } else {
        out += R"(<td style="text-align:center">·</td>)";
      }
    }
    out += "</tr>";
  }
  out += "</table></div>";
  return out;
}

// ---- results page ----

struct VoterEntry {
  std::string display_name;
  std::string shown_email;
  std::string sort_key;  // the Unicode lower-case form of the name
};

enum Column : std::size_t { kPreferred = 0, kAvailable = 1, kUnavailable = 2 };

using SlotTally = std::array<std::vector<VoterEntry>, 3>;

std::unordered_map<std::string, SlotTally> tally_votes(const json& participants) {
  std::unordered_map<std::string, SlotTally> tally;
  for (const auto& participant : participants) {
    if (!is_true(participant, "responded")) {
      continue;
    }
    const bool synthetic = is_true(participant, "emailSynthetic");
    const std::string email = text_or(participant, "email");
    const std::string name = text_or(participant, "name");
    const std::string_view trimmed = util::trim_white_space(name);
    VoterEntry entry;
    // The display name is the trimmed name, else a real email, else "(anonymous)"; a blank name
    // with a synthetic address therefore shows "(anonymous)".
    entry.display_name = !trimmed.empty()               ? std::string(trimmed)
                         : !email.empty() && !synthetic ? email
                                                        : std::string("(anonymous)");
    // A synthetic address is never displayed.
    entry.shown_email = synthetic ? std::string() : email;
    entry.sort_key = util::to_lower_full(entry.display_name);
    const json* votes = object_at(participant, "votes");
    // A participant marked as responded but with no votes object appears in no column.
    if (votes == nullptr) {
      continue;
    }
    for (const auto& [slot_id, mark] : votes->items()) {
      // The slot's entry is created even when its mark is not a string, so the slot is in the map
      // with empty lists.
      SlotTally& slot = tally[slot_id];
      if (!mark.is_string()) {
        continue;
      }
      const auto& text = mark.get_ref<const std::string&>();
      if (text == "preferred") {
        slot[kPreferred].push_back(entry);
      } else if (text == "available") {
        slot[kAvailable].push_back(entry);
      } else if (text == "unavailable") {
        slot[kUnavailable].push_back(entry);
      }
    }
  }
  for (auto& [id, slot] : tally) {
    for (auto& list : slot) {
      // The stable sort keeps record order among voters whose lowercased names are equal.
      std::stable_sort(list.begin(), list.end(),
                       [](const VoterEntry& a, const VoterEntry& b) { return a.sort_key < b.sort_key; });
    }
  }
  return tally;
}

// The slots nobody marked unavailable that at least `threshold` voters can attend, best counts
// first; every slot that ties with the best is a winner.
std::unordered_set<std::string> best_slots(const json& slots,
                                           const std::unordered_map<std::string, SlotTally>& tally,
                                           std::size_t threshold) {
  struct SlotScore {
    std::string id;
    std::size_t preferred;
    std::size_t available;
  };
  std::vector<SlotScore> candidates;
  for (const auto& slot : slots) {
    std::string id = text_or(slot, "id");
    const auto it = tally.find(id);
    // Slots with no tally entry, or with any unavailable mark, can never win.
    if (it == tally.end() || !it->second[kUnavailable].empty()) {
      continue;
    }
    const std::size_t preferred = it->second[kPreferred].size();
    const std::size_t available = it->second[kAvailable].size();
    if (preferred + available >= threshold) {
      candidates.push_back({std::move(id), preferred, available});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const SlotScore& a, const SlotScore& b) {
    // Preferred counts rank first and available counts break ties. For example, the counts (2,1)
    // outrank (1,3), although the second has more voters in total.
    return std::tie(b.preferred, b.available) < std::tie(a.preferred, a.available);
  });
  std::unordered_set<std::string> winners;
  // Every candidate equal to the front on both counts wins. With no candidates the loop body never
  // runs, so front() is not reached.
  for (const auto& candidate : candidates) {
    if (candidate.preferred == candidates.front().preferred &&
        candidate.available == candidates.front().available) {
      winners.insert(candidate.id);
    }
  }
  return winners;
}

// Dates and times compare as plain strings, so the order is right only for zero-padded values.
bool poll_slot_order(const json* a, const json* b) {
  const std::string date_a = text_or(*a, "date");
  const std::string date_b = text_or(*b, "date");
  if (date_a != date_b) {
    return date_a < date_b;
  }
  return text_or(*a, "time") < text_or(*b, "time");
}

std::string render_result_column(std::string_view label, std::string_view cls, std::string_view icon,
                                 const std::vector<VoterEntry>& voters) {
  // An empty column still shows its heading, with a count of 0 and a dash.
  if (voters.empty()) {
    return fmt::format(
        R"(<div class="col col-{}"><div class="col-head"><span class="col-icon">{}</span> {} <span class="col-count">0</span></div><div class="col-empty">—</div></div>)",
        cls, icon, label);
  }
  std::string items;
  for (const auto& voter : voters) {
    // An email is shown only for non-synthetic voters and is wrapped in email_off comments.
    const std::string email =
        voter.shown_email.empty()
            ? std::string()
            : fmt::format(R"(<span class="voter-email"><!--email_off-->{}<!--/email_off--></span>)",
                          attr_escape(voter.shown_email));
    fmt::format_to(std::back_inserter(items), R"(<li><span class="voter-name">{}</span>{}</li>)",
                   attr_escape(voter.display_name), email);
  }
  return fmt::format(
      R"(<div class="col col-{}"><div class="col-head"><span class="col-icon">{}</span> {} <span class="col-count">{}</span></div><ul class="col-list">{}</ul></div>)",
      cls, icon, label, voters.size(), items);
}

constexpr std::string_view kPadlock =
    R"(<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
    R"(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="5" y="11" width="14" height="10" rx="2"/>)"
    R"(<path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>)";

std::string lock_button(const json& slot, std::string_view id) {
  // Plain text, escaped once for the attribute: the dialog shows it as its row does.
  const std::string date = text_or(slot, "date");
  // A date that does not parse appears as its raw text in the label.
  const std::string label = fmt::format("{} {} – {}", computed_date_label(date).value_or(date),
                                        text_or(slot, "time"), text_or(slot, "endTime"));
  // The click is ignored unless the page defines window.__ovaroOpenLock, which render_poll_results
  // supplies only while the poll is open. The doubled braces are fmt's escapes for literal braces.
  return fmt::format(
      R"~(<button type="button" class="lock-btn" title="Fix this slot (resolution code required)" aria-label="Fix this slot" data-slot-id="{}" data-slot-label="{}" onclick="event.stopPropagation();event.preventDefault();if(typeof window.__ovaroOpenLock==='function'){{window.__ovaroOpenLock(this);}}">{}</button>)~",
      attr_escape(id), attr_escape(label), kPadlock);
}

std::string result_row(const json& slot, const SlotTally& voters, bool picked, bool winner, bool open) {
  const std::string id = text_or(slot, "id");
  // PICKED outranks best, so a resolved slot that also tied for best shows only PICKED.
  const std::string_view cls = picked ? "slot resolved" : winner ? "slot winner" : "slot";
  const std::string_view marker = picked   ? R"(<span class="badge badge-resolved">PICKED</span>)"
                                  : winner ? R"(<span class="badge badge-winner">best</span>)"
                                           : "";
  return fmt::format(
      R"(<details class="{}"{}><summary><div class="when"><div class="day">{}</div><div class="time">{}&thinsp;–&thinsp;{}</div></div>)"
      R"(<div class="tally"><span class="chip chip-pref">★ {}</span><span class="chip chip-avail">✓ {}</span><span class="chip chip-unav">✗ {}</span></div>)"
      R"(<div class="marker">{}{}</div><div class="chevron" aria-hidden="true">▸</div></summary><div class="cols">{}{}{}</div></details>)",
      cls, picked || winner ? " open" : "", poll_date_label(text_or(slot, "date")),
      attr_escape(text_or(slot, "time")), attr_escape(text_or(slot, "endTime")), voters[kPreferred].size(),
      voters[kAvailable].size(), voters[kUnavailable].size(), marker,
      open ? lock_button(slot, id) : std::string(),
      render_result_column("Preferred", "pref", "★", voters[kPreferred]),
      render_result_column("Available", "avail", "✓", voters[kAvailable]),
      render_result_column("Unavailable", "unav", "✗", voters[kUnavailable]));
}

std::string status_line(const json& record, std::string_view status, std::size_t responded,
                        std::size_t participants) {
  if (status == "cancelled") {
    return R"(<div class="status cancelled">This poll has been cancelled.</div>)";
  }
  // Any status other than resolved or cancelled, an absent one included, shows the vote count.
  if (status != "resolved") {
    return fmt::format(R"(<div class="status open">{} of {} participants have voted.</div>)", responded,
                       participants);
  }
  // When resolvedSlotId names no slot, the label is empty.
  const json* picked = find_poll_entry(array_at(record, "slots"), text_or(record, "resolvedSlotId"));
  const std::string label = picked == nullptr ? std::string() : slot_label(*picked);
  std::string fixed_by;
  const json* by = object_at(record, "resolvedBy");
  const std::string name = by == nullptr ? std::string() : text_or(*by, "name");
  // The "Fixed by" sentence needs a non-empty resolver name, and the time is added only when
  // resolvedAt is set.
  if (!name.empty()) {
    const std::string email = text_or(*by, "email");
    const std::string who = email.empty()
                                ? attr_escape(name)
                                : fmt::format("{} &lt;{}&gt;", attr_escape(name), attr_escape(email));
    const std::string at = text_or(record, "resolvedAt");
    fixed_by = fmt::format(" Fixed by <strong>{}</strong>{}.", who,
                           at.empty() ? std::string() : fmt::format(" · {}", attr_escape(at)));
  }
  return fmt::format(
      R"(<div class="status resolved">✓ Resolved to <strong>{}</strong>.{} The organiser has been notified and will send calendar invites.</div>)",
      attr_escape(label), fixed_by);
}

// ---- join refusals ----

// The two pages that refuse a self-signup: one card, a heading and one paragraph, all escaped.
std::string render_refusal_page(std::string page_title, std::string_view heading, std::string text) {
  // The template is parsed once, on the first call.
  static const pages::Template kPage(pages::poll_refusal);
  return kPage.render({pages::html("page_title", std::move(page_title)),
                       pages::html("heading", std::string(heading)), pages::html("text", std::move(text))});
}

}  // namespace

// ---- dates ----

std::string poll_date_label(std::string_view date) {
  auto label = computed_date_label(date);
  // When the date does not parse, only "<" is escaped in the raw text.
  return label ? std::move(*label) : escape_only(date, "<");
}

std::string poll_day_heading(std::string_view date) {
  const auto parts = read_date(date);
  if (!parts) {
    return escape_only(date, "<");
  }
  return fmt::format("{}<br><small>{} {}</small>", weekday_name(*parts), parts->day,
                     month_name(parts->month));
}

// ---- vote page ----

std::optional<std::string> decode_prefill_email(std::optional<std::string_view> raw_query) {
  // Without a query there is no prefill.
  if (!raw_query) {
    return std::nullopt;
  }
  std::optional<std::string_view> value;
  std::string_view rest = *raw_query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // The first piece that starts with "e=" is used; in "a=1&e=xyz", for example, the value is
    // "xyz".
    if (piece.size() >= 2 && piece.starts_with("e=")) {
      value = piece.substr(2);
      break;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  if (!value) {
    return std::nullopt;
  }
  std::string text = percent_decode(*value);
  // Trailing slashes are removed before base64 decoding.
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  auto bytes = base64_decode(text);
  // Bytes that are not valid UTF-8 are refused, as is text that is not base64.
  if (!bytes || !util::is_valid_utf8(*bytes)) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::string render_vote_page(const json& record, std::string_view prefill_email, std::string_view logo_url) {
  static const pages::Template kPage(pages::poll_vote);
  const json& slots = elements_of(array_at(record, "slots"));
  const json& participants = elements_of(array_at(record, "participants"));

  const json* voter = nullptr;
  // The prefill must equal a stored participant email exactly, and the first match wins; an empty
  // prefill matches no one.
  if (!prefill_email.empty()) {
    for (const auto& participant : participants) {
      const auto email = participant.is_object() ? participant.find("email") : participant.end();
      if (email != participant.end() && email->is_string() &&
          email->get_ref<const std::string&>() == prefill_email) {
        voter = &participant;
        break;
      }
    }
  }
  // A matched participant who has not responded still gets the vote buttons.
  const bool already_voted = voter != nullptr && is_true(*voter, "responded");
  const json* voter_votes = already_voted ? object_at(*voter, "votes") : nullptr;

  const std::string description = text_or(record, "description");
  const std::string location = text_or(record, "location");
  const std::size_t responded = responded_count(&participants);
  const std::string title = escape_only(text_or(record, "title", kPageTitleDefault), "&<\"");
  // After a vote, the form and the voting script are left out, the banner is shown and the page
  // calls showResultsLink() instead.
  return kPage.render({
      pages::html("title", title),
      pages::html("logo_url", std::string(logo_url)),
      pages::html("organizer_name", element_text(text_or(record, "organizerName"))),
      pages::html("duration",
                  fmt::format("{}", record::unsigned_at(record, "duration").value_or(kDurationDefault))),
      pages::html("location",
                  location.empty() ? std::string() : fmt::format(" · 📍 {}", element_text(location))),
      pages::html("description", description.empty() ? std::string()
                                                     : fmt::format(R"(<div class="desc">{}</div>)",
                                                                   element_text(description))),
      pages::html(
          "banner",
          already_voted
              ? std::string(R"(<div class="already-voted">✓ You have already submitted your vote</div>)")
              : std::string()),
      pages::html("grid", vote_grid(slots, already_voted, voter_votes)),
      pages::html(
          "form",
          already_voted
              ? std::string()
              : std::string(
                    R"(<div id="form"><input type="email" class="email-input" id="email" placeholder="Your email address" required>)"
                    R"~(<button class="submit-btn" id="submit" onclick="submitVote()">Submit Vote</button></div>)~")),
      pages::html("responses", responded == 0 ? std::string() : response_table(slots, participants)),
      pages::html("responded", fmt::format("{}", responded)),
      pages::html("participants", fmt::format("{}", participants.size())),
      pages::html("voting_script", already_voted ? std::string() : std::string(pages::poll_vote_script)),
      pages::html("show_results_now", already_voted ? std::string("showResultsLink();\n") : std::string()),
  });
}

// ---- closed-poll page ----

std::string render_poll_closed_page(std::string_view title, std::string_view organizer_name,
                                    std::string_view status, const json* picked, std::string_view location) {
  static const pages::Template kPage(pages::poll_closed);
  const std::string who = element_text(organizer_name);
  const std::string what = element_text(title);
  std::string_view heading;
  std::string_view colour = "#065f46";
  std::string body;
  // A cancelled status wins over any picked slot.
  if (status == "cancelled") {
    heading = "Poll cancelled";
    colour = "#b91c1c";
    body = fmt::format("<p>{} cancelled the poll for &ldquo;{}&rdquo;. No event was created.</p>", who, what);
  } else if (picked != nullptr) {
    heading = "Poll closed &mdash; time confirmed";
    const std::string where =
        location.empty()
            ? std::string()
            : fmt::format(R"(<div class="row"><span class="lbl">📍 Location</span><span>{}</span></div>)",
                          element_text(location));
    body = fmt::format(
        "<p>{} picked a time for &ldquo;{}&rdquo;. The calendar event has been created.</p>\n"
        R"(<div class="picked"><div class="row"><span class="lbl">📅 Date</span><span><b>{}</b></span></div>)"
        R"(<div class="row"><span class="lbl">🕒 Time</span><span><b>{} &ndash; {}</b></span></div>{}</div>)"
        "\n"
        R"(<p class="tail">If you gave your email on join, the calendar invite is in your inbox. Otherwise, add the time above to your calendar by hand.</p>)",
        who, what, element_text(text_or(*picked, "date")), element_text(text_or(*picked, "time")),
        element_text(text_or(*picked, "endTime")), where);
  } else {
    heading = "Poll closed";
    body = fmt::format(
        "<p>{} closed the poll for &ldquo;{}&rdquo; without picking a specific time. Watch for an update "
        "from them.</p>",
        who, what);
  }
  return kPage.render({pages::html("title", what), pages::html("colour", std::string(colour)),
                       pages::html("heading", std::string(heading)), pages::html("body", std::move(body))});
}

std::string render_poll_closed_page(const json& record) {
  // picked is null unless resolvedSlotId names a slot present in the record.
  return render_poll_closed_page(
      text_or(record, "title", kPageTitleDefault), text_or(record, "organizerName"),
      text_or(record, "status"),
      find_poll_entry(array_at(record, "slots"), text_or(record, "resolvedSlotId")),
      text_or(record, "location"));
}

// ---- results page ----

std::string render_poll_results(const json& record) {
  static const pages::Template kPage(pages::poll_results);
  const json& slots = elements_of(array_at(record, "slots"));
  const json* participants = array_at(record, "participants");
  const std::string status = text_or(record, "status");
  // The lock dialog and the padlock buttons exist only while the poll is open.
  const bool open = !is_closed_status(status);
  const std::size_t responded = responded_count(participants);

  const auto tally = tally_votes(elements_of(participants));
  // The threshold is the number of responders, but at least 1. With 3 responders, a winning slot
  // needs 3 preferred or available marks and no unavailable one. With none, no slot has a tally,
  // so none wins.
  const auto winners = best_slots(slots, tally, std::max<std::size_t>(responded, 1));
  const std::string resolved_id = text_or(record, "resolvedSlotId");

  std::vector<const json*> ordered;
  ordered.reserve(slots.size());
  for (const auto& slot : slots) {
    ordered.push_back(&slot);
  }
  // The pointers are sorted so the record's slots stay in file order; the stable sort keeps file
  // order for equal dates and times.
  std::stable_sort(ordered.begin(), ordered.end(), poll_slot_order);

  // Slots that no one voted on get three empty columns.
  static const SlotTally kNoVoters;
  std::string rows;
  for (const json* slot : ordered) {
    const std::string id = text_or(*slot, "id");
    const auto voters = tally.find(id);
    rows += result_row(*slot, voters == tally.end() ? kNoVoters : voters->second,
                       !resolved_id.empty() && resolved_id == id, winners.contains(id), open);
  }
  return kPage.render({
      pages::html("title", attr_escape(text_or(record, "title", kPageTitleDefault))),
      pages::html("organizer_name", attr_escape(text_or(record, "organizerName"))),
      pages::html("status_line", status_line(record, status, responded, size_of(participants))),
      pages::html("rows", std::move(rows)),
      pages::html("lock_dialog", open ? std::string(pages::poll_results_lock) : std::string()),
  });
}

// ---- join page and its refusals ----

std::string render_join_page(std::string_view title, std::string_view description,
                             std::string_view organizer_name, std::uint64_t duration) {
  static const pages::Template kPage(pages::poll_join);
  return kPage.render({
      pages::html("title", escape_only(title, "&<\"")),
      pages::html("organizer_name", element_text(organizer_name)),
      pages::html("duration", fmt::format("{}", duration)),
      pages::html("description", description.empty()
                                     ? std::string()
                                     : fmt::format("<p class=\"desc\">{}</p>\n", element_text(description))),
  });
}

std::string render_poll_not_open_page(std::string_view title, std::string_view organizer_name) {
  const std::string what = element_text(title);
  // The title is escaped once and used in both the page title and the paragraph.
  return render_refusal_page(fmt::format("Poll not open — {}", what), "Not accepting self-signups",
                             fmt::format("{} hasn't opened this poll for self-signup. Ask them to send you a "
                                         "personal invite for &ldquo;{}&rdquo;.",
                                         element_text(organizer_name), what));
}

std::string render_poll_full_page(std::string_view title, std::uint64_t limit) {
  const std::string what = element_text(title);
  // The limit shown is the same value that the join checks compare against the participant count.
  return render_refusal_page(fmt::format("Poll full — {}", what), "Poll is full",
                             fmt::format("&ldquo;{}&rdquo; has reached its participant limit of {}. No new "
                                         "self-signups can be accepted.",
                                         what, limit));
}

}  // namespace ovaro::handlers::poll
