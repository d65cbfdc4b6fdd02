/*
 * Builds the owner's inbox page. `inbox_page` checks the share link, reads and parses the owner's
 * configuration and checks its key, then walks the seven modules one after another with
 * `walk_module`. Each walk lists one record folder, reads its ".json" records through `ReadAhead`
 * (up to eight started at once, taken in listing order) and returns counts plus an HTML section.
 * Timed responses from all walks collect into one shared `recent` vector, trimmed by `keep_newest`
 * as it grows and once more at the end. Cards, the recent table and the sections then fill the
 * page template.
 */
#include "handlers/inbox.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "escape.hpp"
#include "handlers/record.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "page_templates.hpp"
#include "pages/render.hpp"
#include "util/json.hpp"
#include "util/time_text.hpp"
#include "util/wake.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace inbox {

namespace {

// Row order is the order of the cards and sections; each row's `kind` selects its branch in
// `response_summary`, and `list_key` is the array read from each record of that folder.
constexpr std::array<Module, 7> kModules{{
    {Kind::Poll, "ovaro-polls", "Poll", "participants", "vote", "mod-poll"},
    {Kind::Rsvp, "ovaro-rsvps", "RSVP", "responses", "response", "mod-rsvp"},
    {Kind::Rating, "ovaro-ratings", "Rating", "ratings", "rating", "mod-rating"},
    {Kind::Approval, "ovaro-approvals", "Approval", "decisions", "decision", "mod-approval"},
    {Kind::Signature, "ovaro-signatures", "Signature", "signatures", "signature", "mod-signature"},
    {Kind::Booking, "ovaro-bookings", "Booking", "bookings", "booking", "mod-booking"},
    {Kind::Form, "ovaro-forms", "Form", "submissions", "submission", "mod-form"},
}};

// A form submission shows at most three of its fields, each value cut to forty characters.
constexpr std::size_t kFormPairs = 3;
constexpr std::size_t kFormValueChars = 40;

// Any count but 1 takes "s", so 0 gives "0 items".
std::string_view plural(std::uint64_t n) {
  return n == 1 ? "" : "s";
}

// The first `limit` Unicode scalar values of valid UTF-8 text, with "…" when more followed.
std::string cut_chars(std::string_view text, std::size_t limit) {
  // Counts lead bytes only; on reaching lead byte number `limit + 1` it cuts just before it.
  // Example: "héllo" with limit 2 counts h, then the lead byte of é (its continuation byte is
  // skipped), then stops at the first l and returns "hé…". Text of exactly `limit` characters
  // comes back whole, without "…".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      continue;  // continuation byte
    }
    if (seen == limit) {
      return fmt::format("{}…", text.substr(0, i));
    }
    ++seen;
  }
  return std::string(text);
}

// Empty text when "votes" is absent or empty; otherwise " · " and the "slot=choice" pairs, any
// non-string choice shown as "?".
std::string poll_votes(const nlohmann::json& entry) {
  const nlohmann::json* votes = record::object_at(entry, "votes");
  if (votes == nullptr || votes->empty()) {
    return {};
  }
  std::string list;
  for (const auto& [slot, choice] : votes->items()) {  // keys in byte order
    if (!list.empty()) {
      list += ", ";
    }
    list += slot;
    list += '=';
    list += choice.is_string() ? choice.get_ref<const std::string&>() : std::string("?");
  }
  return fmt::format(" · <em>{}</em>", html_escape(list));
}

std::string rating_stars(const nlohmann::json& entry) {
  // A missing value counts as 0 and anything above 5 as 5; 3 gives ★★★☆☆.
  const std::uint64_t n = std::min<std::uint64_t>(record::unsigned_at(entry, "stars").value_or(0), 5);
  std::string out;
  for (std::uint64_t i = 0; i < 5; ++i) {
    out += i < n ? "★" : "☆";
  }
  return out;
}

// Non-string values show as empty. Escaping comes after cutting, so the forty-character limit
// counts raw characters, not the entities escaping produces.
std::string form_pairs(const nlohmann::json& entry) {
  const nlohmann::json* data = record::object_at(entry, "data");
  if (data == nullptr) {
    return {};
  }
  std::string text;
  std::size_t taken = 0;
  for (const auto& [name, value] : data->items()) {  // names in byte order
    if (taken == kFormPairs) {
      break;
    }
    // The separator goes before every pair but the first.
    if (taken++ > 0) {
      text += " · ";
    }
    const std::string_view shown =
        value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : "";
    text += fmt::format("{}: {}", name, cut_chars(shown, kFormValueChars));
  }
  return html_escape(text);
}

}  // namespace

std::span<const Module> modules() {
  return kModules;
}

// Each text pulled by `field` is escaped; the poll branch shows "voted" only when "responded" is
// true.
std::string response_summary(Kind kind, const nlohmann::json& entry) {
  const auto field = [&](std::string_view key) { return html_escape(record::text_or(entry, key)); };
  switch (kind) {
    case Kind::Poll:
      return fmt::format("<b>{}</b> · {}{}", record::is_true(entry, "responded") ? "voted" : "pending",
                         field("email"), poll_votes(entry));
    case Kind::Rsvp:
      return fmt::format("<b>{}</b> · {}", field("answer"), field("email"));
    case Kind::Rating: {
      const std::string comment = record::text_or(entry, "comment");
      return fmt::format(
          R"(<b style="color:#f59e0b">{}</b> · {}{})", rating_stars(entry), field("email"),
          comment.empty() ? std::string() : fmt::format(R"( · <em>"{}"</em>)", html_escape(comment)));
    }
    case Kind::Approval: {
      const std::string decision = record::text_or(entry, "decision");
      // Only a decision of exactly "approved" is green; any other text, empty included, is red.
      return fmt::format(R"(<b style="color:{}">{}</b> · {})", decision == "approved" ? "#16a34a" : "#dc2626",
                         html_escape(decision), field("email"));
    }
    case Kind::Signature:
      return fmt::format("<b>signed</b> · {} &lt;{}&gt;", field("name"), field("email"));
    case Kind::Booking:
      return fmt::format("<b>{}</b> · {} · {}", field("slotId"), field("name"), field("email"));
    case Kind::Form:
      return form_pairs(entry);
  }
  // Reached only by a `Kind` value outside the enumerators.
  return {};
}

void sort_items(std::vector<Item>& items) {
  // A stable sort, so items with equal count and title keep their listing order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.count != b.count) {
      return a.count > b.count;
    }
    return a.title < b.title;  // std::string compares bytes as unsigned
  });
}

void keep_newest(std::vector<RecentEntry>& entries, std::size_t limit) {
  // `at` values compare as text, not as parsed times, so the order is only chronological while
  // every timestamp has one fixed-width layout.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RecentEntry& a, const RecentEntry& b) { return a.at > b.at; });
  if (entries.size() > limit) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(limit), entries.end());
  }
}

}  // namespace inbox

namespace {

using inbox::Item;
using inbox::Module;
using inbox::RecentEntry;

constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::roadmap";
// Rows shown under recent activity; `walk_module` trims the shared list once it reaches twice
// this.
constexpr std::size_t kRecentRows = 20;
// At most this many reads started but not yet taken by `next()`.
constexpr std::size_t kReadsAtOnce = 8;

using ReadResult = std::expected<std::string, XimssError>;

// The records of one folder read ahead of their turn, at most kReadsAtOnce at a time, and taken
// one by one in listing order, so that the page comes out as from reads made one after another.
// The reads are tasks of their own on the request's event loop, which runs on one thread: the
// results and the wake-up need no lock. Reads still under way when the request ends are
// stopped, as the request's own storage calls would be.
class ReadAhead {
 public:
  // Nothing is read yet: reads start on the first `next()`. `Shared` gets one result slot and one
  // cancellation signal per path.
  ReadAhead(const AppState& state, const asio::any_io_executor& executor, std::vector<std::string> paths)
      : ximss_(state.ximss),
        executor_(executor),
        paths_(std::move(paths)),
        shared_(std::make_shared<Shared>(executor, paths_.size())) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Started reads not yet taken and still without a result get a terminal stop. Finished ones need
  // none. `Shared` outlives this object through the tasks' own pointers, so a stopped read still
  // writes into valid storage.
  ~ReadAhead() {
    for (std::size_t i = taken_; i < started_; ++i) {
      if (!shared_->results[i]) {
        shared_->stops[i].emit(asio::cancellation_type::terminal);
      }
    }
  }

  // The contents of the next file in listing order, or why it could not be read.
  asio::awaitable<ReadResult> next() {
    // Tops the window back up. With twenty paths, the first call starts reads 0 to 7; after read 0
    // is taken, the next call starts read 8. Callers must call `next()` no more than once per
    // path.
    while (started_ < paths_.size() && started_ < taken_ + kReadsAtOnce) {
      start(started_++);
    }
    std::optional<ReadResult>& result = shared_->results[taken_];
    // The timer is cancelled by whichever read ends, so a wake may belong to another slot; the
    // loop waits again until this slot is filled.
    while (!result) {
      (void)co_await util::wait_for_wake(shared_->wake);
    }
    ReadResult taken = std::move(*result);
    // Clearing the slot frees the contents at once rather than at the end of the walk.
    result.reset();
    ++taken_;
    co_return taken;
  }

 private:
  struct Shared {
    Shared(const asio::any_io_executor& executor, std::size_t count)
        : wake(executor), results(count), stops(std::make_unique<asio::cancellation_signal[]>(count)) {}
    asio::steady_timer wake;  // cancelled whenever a read ends
    std::vector<std::optional<ReadResult>> results;
    std::unique_ptr<asio::cancellation_signal[]> stops;
  };

  // Keeps a result however it ends, before it ends: a read without one is still under way.
  static asio::awaitable<void> read(std::shared_ptr<XimssClient> ximss, std::string path,
                                    std::shared_ptr<Shared> shared, std::size_t i) {
    // Starts as an error, so a read that throws, including one stopped by its signal, still fills
    // its slot and `next()` never waits on it forever.
    ReadResult result = std::unexpected(XimssError::transport("the read was stopped"));
    try {
      result = co_await ximss->read_file(path);
    } catch (const std::exception&) {
      // stopped with its request, or failed: read as a record that could not be read
    }
    shared->results[i] = std::move(result);
    // Stores first, then wakes: a waiting `next()` re-checks its slot only after the result is in
    // place.
    shared->wake.cancel();
  }

  void start(std::size_t i) {
    // Detached, so only `stops[i]` can stop the task.
    asio::co_spawn(executor_, read(ximss_, paths_[i], shared_, i),
                   asio::bind_cancellation_slot(shared_->stops[i].slot(), asio::detached));
  }

  std::shared_ptr<XimssClient> ximss_;
  asio::any_io_executor executor_;
  std::vector<std::string> paths_;
  std::shared_ptr<Shared> shared_;
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
};

struct ModuleStats {
  // Records parsed.
  std::uint64_t items = 0;
  // Entries summed over those records' lists.
  std::uint64_t responses = 0;
};

// One module's share of the page: its counts (none when its folder could not be listed) and its
// section (empty when it has no record).
struct ModuleView {
  std::optional<ModuleStats> stats;
  std::string section;
};

// The "at" text is escaped here; the summary arrives already escaped.
std::string entry_row(const Module& module, const nlohmann::json& entry) {
  return fmt::format(R"(<tr><td class="ts">{}</td><td>{}</td></tr>)",
                     html_escape(record::text_or(entry, "at")), inbox::response_summary(module.kind, entry));
}

std::string record_block(const Module& module, const std::string& title, const nlohmann::json* list) {
  // A record whose list is missing or not an array is shown like one with an empty list: a closed
  // block reading "no {noun}s yet".
  const std::size_t n = list == nullptr ? 0 : list->size();
  if (n == 0) {
    return fmt::format(
        R"(<details><summary><span class="item-name">{}</span><span class="count zero">no {}s yet</span></summary>)"
        R"(<div class="empty">Awaiting the first {}.</div></details>)",
        html_escape(title), module.noun, module.noun);
  }
  std::string rows;
  for (const auto& entry : *list) {
    rows += entry_row(module, entry);
  }
  return fmt::format(
      R"(<details open><summary><span class="item-name">{}</span><span class="count">{} {}{}</span></summary>)"
      R"(<table class="rows">{}</table></details>)",
      html_escape(title), n, module.noun, inbox::plural(n), rows);
}

std::string recent_row(const RecentEntry& e) {
  // Label and class come from the module table and are inserted unescaped; the summary is already
  // HTML.
  return fmt::format(
      R"(<tr><td class="ts">{}</td><td class="{}">{}</td><td class="title">{}</td><td class="sum">{}</td></tr>)",
      html_escape(e.at), e.module->css, e.module->label, html_escape(e.title), e.summary);
}

std::string module_card(const std::optional<ModuleStats>& stats, const Module& module) {
  // A folder that could not be listed shows as zeros; any card with no items is dimmed.
  const ModuleStats s = stats.value_or(ModuleStats{});
  return fmt::format(
      R"(<div class="card{}"><div class="card-num">{}</div><div class="card-lbl">{}</div><div class="card-sub">across {} item{}</div></div>)",
      s.items == 0 ? " dim" : "", s.responses, module.label, s.items, inbox::plural(s.items));
}

// Reads every record of one module: its counts, its section, and its timed responses added to
// `recent`. A folder that cannot be listed, and a record that cannot be read or parsed, are left out.
asio::awaitable<ModuleView> walk_module(const AppState& state, const std::string& account,
                                        const Module& module, std::vector<RecentEntry>& recent) {
  ModuleView view;
  const std::string folder = fmt::format("~{}/private/{}", account, module.folder);
  auto listing = co_await state.ximss->file_list(folder);
  // A failed listing leaves `stats` empty and the section blank.
  if (!listing) {
    co_return view;
  }
  ModuleStats stats;
  std::vector<Item> items;
  std::vector<const FolderEntry*> candidates;
  std::vector<std::string> paths;
  for (const FolderEntry& file : *listing) {
    // Only names ending ".json" are read; `candidates` and `paths` grow together, so the n-th
    // `next()` result belongs to `candidates[n]`.
    if (file.file_name.ends_with(".json")) {
      candidates.push_back(&file);
      paths.push_back(fmt::format("{}/{}", folder, file.file_name));
    }
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // If the request ends mid-walk, leaving this scope stops the outstanding reads.
  ReadAhead reads(state, executor, std::move(paths));
  for (const FolderEntry* file : candidates) {
    auto bytes = co_await reads.next();
    if (!bytes) {
      continue;
    }
    auto parsed = util::parse_json(*bytes);
    // Only the parsed tree is kept once parsing is done.
    bytes->clear();
    if (!parsed) {
      continue;
    }
    const nlohmann::json& rec = *parsed;
    // A record without a usable title is shown under its file name.
    std::string title = record::text_or(rec, "title", file->file_name);
    const nlohmann::json* list = record::array_at(rec, module.list_key);
    const std::uint64_t count = list == nullptr ? 0 : list->size();
    // Every parsed record counts as an item, even with no list (count 0).
    ++stats.items;
    stats.responses += count;
    if (list != nullptr) {
      for (const auto& entry : *list) {
        if (!entry.is_object()) {
          continue;
        }
        // Only object entries with a string "at" reach recent activity.
        const auto at = entry.find("at");
        if (at == entry.end() || !at->is_string()) {
          continue;  // untimed responses (poll participants, signatures, bookings) are not recent
        }
        recent.push_back(
            RecentEntry{at->get<std::string>(), &module, title, inbox::response_summary(module.kind, entry)});
        // Trims to the newest twenty whenever forty accumulate, so the vector stays bounded. Each
        // trim keeps the greatest entries, so the overall newest twenty survive to the final trim.
        if (recent.size() >= 2 * kRecentRows) {
          inbox::keep_newest(recent, kRecentRows);
        }
      }
    }
    // The block is built before `title` is moved into the item.
    std::string block = record_block(module, title, list);
    items.push_back(Item{std::move(title), count, std::move(block)});
  }
  // Set even when no record was readable, unlike a failed listing.
  view.stats = stats;
  if (!items.empty()) {
    inbox::sort_items(items);
    std::string blocks;
    for (const Item& item : items) {
      blocks += item.block;
    }
    view.section = fmt::format(
        R"(<section class="module"><h2>{} <span class="mod-counts">{} item{} · {} response{}</span></h2>{}</section>)",
        module.label, stats.items, inbox::plural(stats.items), stats.responses,
        inbox::plural(stats.responses), blocks);
  }
  co_return view;
}

}  // namespace

asio::awaitable<http::Response> inbox_page(const AppState& state, http::Request& req, std::string path) {
  auto link = read_share_link("/inbox/", path);
  if (!link) {
    // A path that is not a share link ends here, before any storage call.
    co_return http::plain_response(400);
  }
  const std::string& account = link->user_domain;
  const std::string cfg_path = fmt::format("~{}/private/ovaro-inbox/config.json", account);
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "inbox: attempting load", log::display("user", account),
               log::display("cfg", cfg_path));

  auto cfg_bytes = co_await state.ximss->read_file(cfg_path);
  // Any read failure answers 404; the log level depends on the kind of storage error.
  if (!cfg_bytes) {
    OVARO_LOG_IN(storage_failure_level(cfg_bytes.error()), kTarget, req.span, "inbox: cfg read failed",
                 log::display("err", ximss_error_text(cfg_bytes.error())), log::display("path", cfg_path));
    co_return http::plain_response(404);
  }
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "inbox: cfg read ok", log::num("len", cfg_bytes->size()));
  auto cfg = util::parse_json(*cfg_bytes);
  if (!cfg) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span,
                 fmt::format("inbox: cfg parse fail: {}", cfg.error().message));
    co_return http::plain_response(500);
  }
  // The key is checked only after the configuration parses, so a wrong key on a broken
  // configuration still answers 500.
  if (!record::key_opens(*cfg, link->key)) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span, "inbox: key mismatch");
    co_return http::plain_response(403);
  }

  std::string cards;
  std::string sections;
  std::vector<RecentEntry> recent;
  // Modules run one after another, so `recent` fills in module order, which decides the order of
  // entries with equal `at`.
  for (const Module& module : inbox::modules()) {
    ModuleView view = co_await walk_module(state, account, module, recent);
    cards += module_card(view.stats, module);
    if (!view.section.empty()) {
      if (!sections.empty()) {
        sections += '\n';
      }
      sections += view.section;
    }
  }
  // Cuts the at most forty collected entries to the final twenty.
  inbox::keep_newest(recent, kRecentRows);

  std::string recent_part;
  if (recent.empty()) {
    recent_part = R"(<p class="empty">No responses yet — the first one will show up here.</p>)";
  } else {
    recent_part =
        R"(<table class="recent-tbl"><thead><tr><th>When</th><th>Type</th><th>Item</th><th>Response</th></tr></thead><tbody>)";
    for (const RecentEntry& e : recent) {
      recent_part += recent_row(e);
    }
    recent_part += "</tbody></table>";
  }

  // Built once, on the first request, and reused afterwards.
  static const pages::Template page(pages::inbox_page);
  const std::string now = util::utc_seconds_text(std::chrono::system_clock::now());
  // Marked no-store because the page reflects storage at the moment of the request.
  co_return http::html_response(
      200,
      page.render({pages::text("account", account), pages::text("now", now),
                   pages::html("cards", std::move(cards)), pages::html("recent", std::move(recent_part)),
                   pages::html("sections", std::move(sections))}),
      {http::kNoStore, {}});
}

}  // namespace ovaro::handlers
