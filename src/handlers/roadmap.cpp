// The six feedback kinds over one record rule: the share link names the owner's record in the
// kind's folder, its `accessPwd` opens it, and each accepted response is appended to the kind's
// list and the whole record written back under the record's lock, then told to the organizer.
#include "handlers/roadmap.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "escape.hpp"
#include "handlers/record.hpp"
#include "handlers/share_link.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "page_templates.hpp"
#include "pages/render.hpp"
#include "util/ascii.hpp"
#include "util/keyed_locks.hpp"
#include "util/time_text.hpp"
#include "util/unicode_text.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;
using nlohmann::json;
using record::text_or;

namespace {

// The log target of every handler here; `record::Commit` keeps it as a string_view, so it has to
// be a constant that outlives each commit task, as this one does.
constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::roadmap";

// Where a kind keeps its records and its responses.
struct Kind {
  std::string_view prefix;    // route prefix, put back in front of the capture
  std::string_view folder;    // under the owner's "private/"
  std::string_view list_key;  // the array that collects the responses
  std::string_view handler;   // the POST handler's name, as its log lines give it
  std::string_view page;      // the GET handler's name, likewise
};

// Each kind's `list_key` is also the name its pages read back: "signatures" in `sign_page` and
// "bookings" in `book_page` and `book_reserve` must stay equal to the keys here. A link under
// "/book/" names a record in "ovaro-bookings" whose responses go into "bookings".
constexpr Kind kSign{"/sign/", "ovaro-signatures", "signatures", "sign_complete", "sign_page"};
constexpr Kind kBook{"/book/", "ovaro-bookings", "bookings", "book_reserve", "book_page"};
constexpr Kind kForm{"/form/", "ovaro-forms", "submissions", "form_submit", "form_page"};
constexpr Kind kRsvp{"/rsvp/", "ovaro-rsvps", "responses", "rsvp_submit", "rsvp_page"};
constexpr Kind kRate{"/rate/", "ovaro-ratings", "ratings", "rate_submit", "rate_page"};
constexpr Kind kApprove{"/approve/", "ovaro-approvals", "decisions", "approve_submit", "approve_page"};

// The email field shared by the RSVP, rating and approval forms; its field name "email" is what
// each of these forms posts.
constexpr std::string_view kEmailLabel =
    R"(<label>Your email<input required type="email" name="email" placeholder="you@example.com"></label>)";

// A record opened for one request.
struct OpenRecord {
  ParsedPath link;  // `resource_path` is the record id
  std::string path;
  json value;
  // Held by a response from before the load to after the write, so that concurrent responses to
  // one record each see the others.
  std::optional<util::KeyedLocks::Guard> lock;
};

// Show loads without the lock, since a page only reads; Respond takes the lock before the load so
// that a change starts from the latest write.
enum class Purpose { Show, Respond };

// The share-link path (400), the record path, and the record under the link's key (404, 500, 403).
asio::awaitable<std::expected<OpenRecord, http::Response>> open_record(const AppState& state,
                                                                       const http::Request& req,
                                                                       const Kind& kind,
                                                                       std::string_view capture,
                                                                       Purpose purpose) {
  // A capture that does not read as a share link is refused with 400 before any storage access, so
  // no lock is taken for it.
  auto link = read_share_link(kind.prefix, capture);
  if (!link) {
    co_return std::unexpected(empty_refusal(400));
  }
  OpenRecord open;
  // The record path is built from the link's owner and id before `link` is moved into `open`.
  open.path = record::record_path(link->user_domain, kind.folder, link->resource_path);
  open.link = std::move(*link);
  if (purpose == Purpose::Respond) {
    // Locking before the load is what makes concurrent responses to one record run one after the
    // other: a second response waits here and then reads the record with the first one's entry in
    // it.
    auto guard = co_await record::lock(open.path);
    open.lock.emplace(std::move(guard));
  }
  // The handler name chooses the log line of a failed read, e.g. "book_page fileRead failed" for a
  // page and "book_reserve fileRead failed" for a booking.
  const std::string_view handler = purpose == Purpose::Show ? kind.page : kind.handler;
  auto value = co_await record::load(state, open.path, open.link.key, kTarget, req.span, handler);
  // A refused load answers with its status (404, 500 or 403) as an empty answer; the lock, when
  // taken, ends with `open` on this return.
  if (!value) {
    co_return std::unexpected(empty_refusal(value.error()));
  }
  open.value = std::move(*value);
  co_return std::move(open);
}

// Appends the response to the kind's list and sets the top-level `key` to `value` where one is
// given; the refusal when the record cannot hold the response (not an object, or a list key holding
// something else): it is refused with 500 and left as it is, since confirming a response that was
// thrown away would report a failure as success.
std::optional<http::Response> add_response(const http::Request& req, const Kind& kind, OpenRecord& open,
                                           json entry, std::string_view key = {},
                                           std::string_view value = {}) {
  // `append` changes nothing on a fault, so the record is left as loaded and the lock is released
  // unwritten when the caller returns the 500.
  if (auto appended = record::append(open.value, kind.list_key, std::move(entry)); !appended) {
    record::warn_refused(kTarget, req.span, kind.handler, appended.error(), kind.list_key,
                         open.link.resource_path);
    return empty_refusal(500);
  }
  // The append has already found the record to be an object, so this keyed assignment cannot meet
  // a non-object; sign sets "status" to "signed" and approve sets "decision" this way, and their
  // pages read those values.
  if (!key.empty()) {
    open.value[std::string(key)] = value;
  }
  return std::nullopt;
}

// The response's change of the record from its write on; it takes the record and its lock, so the
// texts the mail needs are read from the record before.
record::Commit change_of(const Kind& kind, OpenRecord& open) {
  // Moves out both the record and the lock, so `open.value` is unusable after this and `open.lock`
  // must be engaged: only an `OpenRecord` opened with Purpose::Respond may come here. The WARN
  // text is, e.g., "sign_complete write failed".
  return record::Commit(kTarget, open.path, std::move(open.value), std::move(*open.lock),
                        fmt::format("{} write failed", kind.handler));
}

// One document for the four shells: the look they share, the additions of one shell, the card.
std::string render_shell(std::string_view style, std::string_view title, std::string body) {
  // Built once, on the first call; `title` goes in as text while `style` and `body` go in as HTML,
  // so the handlers escape record and form values with `html_escape` as they build `body`.
  static const pages::Template shell(pages::roadmap_shell);
  return shell.render({pages::text("title", title), pages::html("style", std::string(style)),
                       pages::html("body", std::move(body))});
}

// The first object of `list` whose text under `key` is byte-equal to `value`.
const json* find_by(const json* list, std::string_view key, std::string_view value) {
  // A null list, as `array_at` gives when there is no array, finds nothing.
  if (list == nullptr) {
    return nullptr;
  }
  // Items that are not objects, or whose `key` is missing or not a text, are skipped rather than
  // failing; the returned pointer points into `list` and is only good while that array is
  // unchanged.
  const auto it = std::find_if(list->begin(), list->end(), [&](const json& item) {
    if (!item.is_object()) {
      return false;
    }
    const auto field = item.find(key);
    return field != item.end() && field->is_string() && field->get_ref<const std::string&>() == value;
  });
  return it == list->end() ? nullptr : &*it;
}

// Who a signed card names and when they signed; without a date the card says no " on {date}".
struct Signature {
  std::string name;
  std::optional<std::string> date;
};

// The first signature, in the order they came, that names its signer: a non-empty text `name`, else
// a non-empty text `email`, with its `signedAt` when that is a non-empty text.
std::optional<Signature> first_named(const json* signatures) {
  // No "signatures" array means nobody to name, so the card only says the document is signed.
  if (signatures == nullptr) {
    return std::nullopt;
  }
  for (const json& entry : *signatures) {
    std::string name = text_or(entry, "name");
    if (name.empty()) {
      name = text_or(entry, "email");
    }
    if (!name.empty()) {
      std::string date = text_or(entry, "signedAt");
      return Signature{std::move(name), date.empty() ? std::nullopt : std::optional(std::move(date))};
    }
  }
  return std::nullopt;
}

// The link paragraph of a signature card; none for an address that is no web address.
std::string document_paragraph(const std::optional<std::string>& document_url, std::string_view anchor) {
  if (!document_url) {
    return {};
  }
  // `anchor` brings the rest of the opening tag, its ">" and the link text, e.g.
  // target="_blank">Open document ↗, so the two callers can give different attributes and texts;
  // the address is HTML-escaped for the attribute.
  return fmt::format(R"(<p><a href="{}" {}</a></p>)", html_escape(*document_url), anchor);
}

// The card of a signed request: who signed, or, when nobody can be named, only that it is signed.
std::string signed_card(const std::optional<Signature>& by, std::string_view title,
                        const std::optional<std::string>& document_url) {
  // Three cards: nobody named gives "{title} has been signed.", a name without a date gives
  // "{name} signed {title}.", and a name with a date adds " on {date}".
  std::string said;
  if (!by) {
    said = fmt::format("<b>{}</b> has been signed.", html_escape(title));
  } else if (!by->date) {
    said = fmt::format("<b>{}</b> signed <b>{}</b>.", html_escape(by->name), html_escape(title));
  } else {
    said = fmt::format("<b>{}</b> signed <b>{}</b> on {}.", html_escape(by->name), html_escape(title),
                       html_escape(*by->date));
  }
  return fmt::format(R"(<div class="card ok"><h2>✓ Signed</h2><p>{}</p>{}</div>)", said,
                     document_paragraph(document_url, R"(target="_blank">Open document ↗)"));
}

// The record's document address as its cards link it, as written; none for an address that is no
// web address, whose card goes without its link: such a link would run or hand over what it names
// in the page's own origin. An empty address is a relative one.
std::optional<std::string> document_link(const json& rec) {
  // A missing or non-text "documentUrl" reads as empty and goes to `is_web_address` as it is.
  std::string url = text_or(rec, "documentUrl");
  if (!is_web_address(url)) {
    return std::nullopt;
  }
  return url;
}

std::string_view or_none(std::string_view comment) {
  // Keeps the mail line "Comment: " from ending blank when the guest left no comment.
  return comment.empty() ? std::string_view("(none)") : comment;
}

}  // namespace

// ---- answers and shells ----

http::Response roadmap_html_response(unsigned status, std::string page) {
  return http::html_response(status, std::move(page), http::PageHeaders{http::kNoStore, {}});
}

http::Response empty_refusal(unsigned status) {
  return http::plain_response(status);
}

// UTC time text to the second; every stored response time comes from here, and `sign_complete`
// takes one value for both its entry and its mail so that the two agree.
std::string now_iso() {
  return util::utc_seconds_text(std::chrono::system_clock::now());
}

std::string page_shell(std::string_view title, std::string body) {
  return render_shell(pages::roadmap_page_style, title, std::move(body));
}

std::string book_page_shell(std::string_view title, std::string body) {
  return render_shell(pages::roadmap_book_style, title, std::move(body));
}

std::string form_page_shell(std::string_view title, std::string body) {
  return render_shell(pages::roadmap_form_style, title, std::move(body));
}

std::string sign_page_shell(std::string_view title, std::string body) {
  // Only the signature shell prefixes the title, e.g. "Sign — Lease"; the other shells show the
  // title as given.
  return render_shell(pages::roadmap_sign_style, fmt::format("Sign — {}", title), std::move(body));
}

// ---- signature requests ----

asio::awaitable<http::Response> sign_page(const AppState& state, http::Request& req, std::string path) {
  // A page view: no lock, and the record decides between the requested signer's own card, a card
  // of whoever did sign, and the signing form.
  auto open = co_await open_record(state, req, kSign, path, Purpose::Show);
  if (!open) {
    co_return std::move(open.error());
  }
  const json& rec = open->value;
  const std::string title = text_or(rec, "title", "Document");
  // Read once and shared by every card below; an address that is no web address leaves each card
  // without its link.
  const std::optional<std::string> document_url = document_link(rec);
  const std::string signer = text_or(rec, "requestedSigner");
  const json* signatures = record::array_at(rec, "signatures");
  // The requested signer counts as signed when some signature's "email" is byte-equal to
  // "requestedSigner"; an address in other letter case does not match here.
  const json* entry = find_by(signatures, "email", signer);

  std::string card;
  if (entry != nullptr) {
    // The requested signer's own entry names them, with its date even when that is empty.
    const Signature own{text_or(*entry, "name", signer), text_or(*entry, "signedAt")};
    card = signed_card(own, title, document_url);
  } else if (text_or(rec, "status") == "signed") {
    // Marked signed without an entry of the requested signer, who therefore did not sign: the card
    // names whoever did.
    card = signed_card(first_named(signatures), title, document_url);
  } else {
    // The unsigned form, prefilled with the requested signer's address; its empty action posts
    // back to this same URL.
    card =
        fmt::format(R"(<div class="card"><div class="who">{} requests your signature on:</div><h1>{}</h1>{})"
                    R"(<form method="POST" action="" onsubmit="return true;">)"
                    R"(<label>Your name<input required name="name" placeholder="Full name"></label>)"
                    R"(<label>Your email<input required type="email" name="email" value="{}"></label>)"
                    R"(<label class="agree"><input required type="checkbox" name="agree">)"
                    R"(I have read the document and agree to sign it.</label>)"
                    R"(<button type="submit">Sign now</button></form></div>)",
                    html_escape(text_or(rec, "organizerName")), html_escape(title),
                    document_paragraph(document_url, R"(target="_blank" rel="noopener">📄 Open document ↗)"),
                    html_escape(signer));
  }
  co_return roadmap_html_response(200, sign_page_shell(title, std::move(card)));
}

asio::awaitable<http::Response> sign_complete(const AppState& state, http::Request& req, std::string path,
                                              SignForm form) {
  // Opened with the lock, which `change_of` later moves into the commit; every early return before
  // that releases it unwritten.
  auto open = co_await open_record(state, req, kSign, path, Purpose::Respond);
  if (!open) {
    co_return std::move(open.error());
  }
  const std::string signed_at = now_iso();
  // The same `signed_at` text goes into the entry and into the mail body, so the organizer reads
  // the time that was stored.
  json entry = {{"email", form.email}, {"name", form.name}, {"signedAt", signed_at}};
  // Besides appending the signature, marks the whole record "signed", the value `sign_page` tests
  // once no entry matches the requested signer.
  if (auto refused = add_response(req, kSign, *open, std::move(entry), "status", "signed")) {
    co_return std::move(*refused);
  }

  // Read now because `change_of` moves the record out; after the append these still see the title
  // and organizer as loaded.
  const std::string title = text_or(open->value, "title", "Document");
  const std::string organizer = text_or(open->value, "organizer");
  record::Commit change = change_of(kSign, *open);
  change.mail(organizer, fmt::format("✓ {} signed \"{}\"", form.email, title),
              fmt::format("{} ({}) signed \"{}\" on {}.", form.name, form.email, title, signed_at));
  change.log_after_mail("sign: completed",
                        {log::display("email", form.email), log::display("doc", open->link.resource_path)});
  // The commit task runs on this request's executor and goes on if the guest leaves; only the wait
  // below ends.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // False only when the record was not written; a write that succeeded and a mail that failed
  // after it still give true, and the guest is confirmed.
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return empty_refusal(500);
  }
  co_return roadmap_html_response(
      200, sign_page_shell(title, fmt::format(R"(<div class="card ok"><h2>✓ Signed</h2>)"
                                              R"(<p>Thanks, {}. The organizer has been notified.</p></div>)",
                                              html_escape(form.name))));
}

// ---- slot bookings ----

std::string slot_radio(const std::unordered_set<std::string>& taken, const json& slot) {
  // A slot without a text "id" gets an empty id; the label shows date, start and end as given,
  // e.g. "Mon · 10:00–10:30".
  const std::string id = text_or(slot, "id");
  const std::string when =
      fmt::format("{} · {}–{}", html_escape(text_or(slot, "date")), html_escape(text_or(slot, "time")),
                  html_escape(text_or(slot, "endTime")));
  // A booked slot is shown disabled so the browser does not post it; `book_reserve` still checks,
  // since a page opened earlier can post a slot taken since.
  if (taken.contains(id)) {
    return fmt::format(R"(<label class="slot taken"><input type="radio" name="slotId" value="{}" disabled> )"
                       R"(<span>{}</span> <em>booked</em></label>)",
                       html_escape(id), when);
  }
  return fmt::format(R"(<label class="slot"><input type="radio" name="slotId" value="{}" required> )"
                     R"(<span>{}</span></label>)",
                     html_escape(id), when);
}

asio::awaitable<http::Response> book_page(const AppState& state, http::Request& req, std::string path) {
  auto open = co_await open_record(state, req, kBook, path, Purpose::Show);
  if (!open) {
    co_return std::move(open.error());
  }
  const json& rec = open->value;
  const std::string title = text_or(rec, "title", "Book a time");

  // Collects the "slotId" text of each booking; entries that are not objects or carry no text slot
  // id mark nothing as taken.
  std::unordered_set<std::string> taken;
  if (const json* bookings = record::array_at(rec, "bookings")) {
    for (const json& booking : *bookings) {
      // `find` is only asked of objects; any other entry compares against its own end() and is
      // skipped.
      const auto slot_id = booking.is_object() ? booking.find("slotId") : booking.end();
      if (slot_id != booking.end() && slot_id->is_string()) {
        taken.insert(slot_id->get<std::string>());
      }
    }
  }
  std::string slots;
  if (const json* list = record::array_at(rec, "slots")) {
    for (const json& slot : *list) {
      slots += slot_radio(taken, slot);
    }
  }

  // The duration shows 30 when "duration" is absent or not written as a non-negative integer, e.g.
  // 45.5 or -15 both show 30.
  std::string card = fmt::format(
      R"(<div class="card"><div class="who">{} · {} min</div><h1>{}</h1><p class="loc">📍 {}</p>)"
      R"(<form method="POST" action=""><div class="slots">{}</div>)"
      R"(<label>Your name<input required name="name" placeholder="Full name"></label>)"
      R"(<label>Your email<input required type="email" name="email" placeholder="you@company.com"></label>)"
      R"(<label>What's the meeting about? <span class="opt">(optional)</span>)"
      R"(<input name="topic" placeholder="e.g. Product roadmap review"></label>)"
      R"(<button type="submit">Book slot</button></form></div>)",
      html_escape(text_or(rec, "organizerName")), record::unsigned_at(rec, "duration").value_or(30),
      html_escape(title), html_escape(text_or(rec, "location")), slots);
  co_return roadmap_html_response(200, book_page_shell(title, std::move(card)));
}

namespace {

// Whether `booking` was made under `email`. Addresses are compared as people retype or autofill
// them: blanks at either end do not count, nor the case of ASCII letters (other letters must
// match as they are). An entry without a text `email`, or with a blank one, was made by nobody
// this can recognise.
bool booked_under(const json& booking, std::string_view email) {
  // A stored "email" that is missing or not a text never matches, so such a booking can only lead
  // to the 409 page.
  const auto stored = booking.find("email");
  if (stored == booking.end() || !stored->is_string()) {
    return false;
  }
  const std::string_view holder = util::trim_white_space(stored->get_ref<const std::string&>());
  return !holder.empty() && util::ascii_iequals(holder, util::trim_white_space(email));
}

// One confirmation for a new booking and for its holder's repeat, so that the two read alike.
http::Response booked_page(std::string_view title, std::string_view date, std::string_view time,
                           std::string_view end_time, std::string_view email) {
  // Shows the slot's times as read from the record, empty for a slot id that names no slot, and
  // the address the guest posted.
  return roadmap_html_response(
      200, book_page_shell(title, fmt::format(R"(<div class="card ok"><h2>✓ Booked</h2>)"
                                              R"(<p>You're confirmed for <b>{} · {}–{}</b>.</p>)"
                                              R"(<p>Confirmation sent to <b>{}</b>. See you then.</p></div>)",
                                              html_escape(date), html_escape(time), html_escape(end_time),
                                              html_escape(email))));
}

}  // namespace

asio::awaitable<http::Response> book_reserve(const AppState& state, http::Request& req, std::string path,
                                             BookForm form) {
  // Locked from here to the write, so of two guests posting one slot the second loads a record
  // already holding the first booking and gets the 409.
  auto open = co_await open_record(state, req, kBook, path, Purpose::Respond);
  if (!open) {
    co_return std::move(open.error());
  }
  const json& rec = open->value;
  const std::string title = text_or(rec, "title", "Meeting");
  const std::string organizer = text_or(rec, "organizer");
  const std::string location = text_or(rec, "location");

  // A slot id that names no slot is booked all the same, with an empty time.
  const json* slot = find_by(record::array_at(rec, "slots"), "id", form.slot_id);
  const json no_slot = json::object();
  // Copied into strings now because the record moves into the commit later; a missing slot reads
  // from an empty object and gives empty texts.
  const std::string date = text_or(slot != nullptr ? *slot : no_slot, "date");
  const std::string time = text_or(slot != nullptr ? *slot : no_slot, "time");
  const std::string end_time = text_or(slot != nullptr ? *slot : no_slot, "endTime");

  // The slot belongs to its first booking with that "slotId"; this check and the append below
  // happen under the same lock.
  if (const json* holder = find_by(record::array_at(rec, "bookings"), "slotId", form.slot_id)) {
    // The guest who holds the slot posting it again (a reload of the confirmation, or Back and
    // Book once more) is shown the confirmation again, and nothing is kept or mailed twice.
    if (booked_under(*holder, form.email)) {
      // Returns without writing or mailing, and the lock goes with `open`.
      co_return booked_page(title, date, time, end_time, form.email);
    }
    // Any other holder, including one whose stored email is missing or blank, gives 409 and the
    // record stays as it was.
    co_return roadmap_html_response(
        409, book_page_shell(title, R"(<div class="card err"><h2>Sorry, just taken</h2>)"
                                    R"(<p>Someone else booked that slot moments ago. )"
                                    R"(<a href="">Pick another →</a></p></div>)"));
  }

  // The stored "slotId" is what `book_page` and later reservations match, byte for byte.
  json entry = {{"bookedAt", now_iso()},
                {"email", form.email},
                {"name", form.name},
                {"slotId", form.slot_id},
                {"topic", form.topic}};
  if (auto refused = add_response(req, kBook, *open, std::move(entry))) {
    co_return std::move(*refused);
  }

  // The mail carries the booking's times, the guest's name and address, the topic and the
  // location.
  record::Commit change = change_of(kBook, *open);
  change.mail(organizer, fmt::format("📅 Booking: {} at {} {}", form.email, date, time),
              fmt::format("New booking on \"{}\".\n\nWhen: {} · {}–{}\nWho: {} <{}>\nTopic: {}\nLocation: {}",
                          title, date, time, end_time, form.name, form.email, form.topic, location));
  change.log_after_mail("book: reserved",
                        {log::display("email", form.email), log::display("slot", form.slot_id)});
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return empty_refusal(500);
  }
  // The same page as a repeat posting, so a reload after the confirmation looks no different.
  co_return booked_page(title, date, time, end_time, form.email);
}

// ---- forms ----

std::string form_field_html(const json& field) {
  // A field with no "label" shows its "name"; the record's "type" only chooses between a textarea,
  // an email input and a text input, and any other value becomes a text input, so the stored type
  // never reaches the page as written.
  const std::string name = text_or(field, "name");
  const std::string label = text_or(field, "label", name);
  const std::string type = text_or(field, "type", "text");
  // Only a JSON true makes the control required; "true" as text or the number 1 do not.
  const std::string_view required = record::is_true(field, "required") ? " required" : "";
  const std::string control =
      type == "textarea"
          ? fmt::format(R"(<textarea name="{}" rows="4"{}></textarea>)", html_escape(name), required)
          : fmt::format(R"(<input type="{}" name="{}"{}>)", type == "email" ? "email" : "text",
                        html_escape(name), required);
  return fmt::format("<label>{}{}</label>", html_escape(label), control);
}

asio::awaitable<http::Response> form_page(const AppState& state, http::Request& req, std::string path) {
  auto open = co_await open_record(state, req, kForm, path, Purpose::Show);
  if (!open) {
    co_return std::move(open.error());
  }
  const json& rec = open->value;
  const std::string title = text_or(rec, "title", "Form");
  std::string fields;
  // No "fields" array gives a form with only the Submit button.
  if (const json* list = record::array_at(rec, "fields")) {
    for (const json& field : *list) {
      fields += form_field_html(field);
    }
  }
  std::string card =
      fmt::format(R"(<div class="card"><h1>{}</h1><p class="desc">{}</p>)"
                  R"(<form method="POST" action="">{}<button type="submit">Submit</button></form></div>)",
                  html_escape(title), html_escape(text_or(rec, "description")), fields);
  co_return roadmap_html_response(200, form_page_shell(title, std::move(card)));
}

asio::awaitable<http::Response> form_submit(const AppState& state, http::Request& req, std::string path,
                                            http::TextMap fields) {
  auto open = co_await open_record(state, req, kForm, path, Purpose::Respond);
  if (!open) {
    co_return std::move(open.error());
  }
  // An empty posting still stores an entry with an empty "data" object and mails an empty list.
  const std::string at = now_iso();
  json data = json::object();
  std::vector<std::string> lines;
  lines.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // Each posted field is kept under its own name whether or not the record's "fields" lists it;
    // the record's list only shapes the page.
    data[name] = value;
    lines.push_back(fmt::format("{}: {}", name, value));
  }
  json entry = {{"at", at}, {"data", std::move(data)}};
  if (auto refused = add_response(req, kForm, *open, std::move(entry))) {
    co_return std::move(*refused);
  }

  // Read after the append but before `change_of` moves the record into the commit.
  const std::string title = text_or(open->value, "title", "Form");
  const std::string organizer = text_or(open->value, "organizer");
  // Sorted by the whole line: "a b: …" comes before "a: …".
  std::sort(lines.begin(), lines.end());
  record::Commit change = change_of(kForm, *open);
  change.mail(organizer, fmt::format("📝 New submission: {}", title),
              fmt::format("New form submission on \"{}\" at {}.\n\n{}", title, at, fmt::join(lines, "\n")));
  change.log_after_mail("form: submitted", {log::display("form", open->link.resource_path)});
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return empty_refusal(500);
  }
  co_return roadmap_html_response(
      200, form_page_shell(title, R"(<div class="card ok"><h2>✓ Sent</h2>)"
                                  R"(<p>Thanks — your submission was recorded.</p></div>)"));
}

// ---- RSVPs ----

std::string rsvp_button(std::string_view option) {
  // Known options get a fixed label and colour; "approve" and "reject" keep their own text but
  // take green and red, and any other option shows its own text on the dark default, e.g. "later"
  // gives a dark button reading "later" that posts answer=later.
  constexpr std::string_view kGreen = "background:#16a34a;color:#fff";
  constexpr std::string_view kRed = "background:#dc2626;color:#fff";
  std::string_view label = option;
  std::string_view style = "background:#17181d;color:#fff";
  if (option == "yes") {
    label = "✓ Yes, I'll be there";
    style = kGreen;
  } else if (option == "maybe") {
    label = "Maybe";
    style = "background:#f59e0b;color:#fff";
  } else if (option == "no") {
    label = "✗ Can't make it";
    style = kRed;
  } else if (option == "approve") {
    style = kGreen;
  } else if (option == "reject") {
    style = kRed;
  }
  return fmt::format(R"(<button type="submit" name="answer" value="{}" style="{}">{}</button>)",
                     html_escape(option), style, html_escape(label));
}

asio::awaitable<http::Response> rsvp_page(const AppState& state, http::Request& req, std::string path) {
  auto open = co_await open_record(state, req, kRsvp, path, Purpose::Show);
  if (!open) {
    co_return std::move(open.error());
  }
  const json& rec = open->value;
  const std::string title = text_or(rec, "title", "RSVP");
  std::string buttons;
  // An "options" array gives one button per text in it (non-texts are skipped, and an empty array
  // gives none); only its absence, or another type there, gives the yes/maybe/no trio.
  if (const json* options = record::array_at(rec, "options")) {
    for (const json& option : *options) {
      if (option.is_string()) {
        buttons += rsvp_button(option.get_ref<const std::string&>());
      }
    }
  } else {
    buttons = rsvp_button("yes") + rsvp_button("maybe") + rsvp_button("no");
  }
  const std::string location = text_or(rec, "location");
  // An empty location leaves out the whole line, pin included.
  const std::string location_line =
      location.empty() ? std::string() : fmt::format(R"(<p class="meta">📍 {}</p>)", html_escape(location));
  std::string card = fmt::format(
      R"(<div class="card"><div class="who">{} asks:</div><h1>{}</h1><p class="meta">🗓 {}</p>{})"
      R"(<form method="POST" action="">{}<div class="rsvp-btns">{}</div></form></div>)",
      html_escape(text_or(rec, "organizerName")), html_escape(title), html_escape(text_or(rec, "when")),
      location_line, kEmailLabel, buttons);
  co_return roadmap_html_response(200, page_shell(title, std::move(card)));
}

asio::awaitable<http::Response> rsvp_submit(const AppState& state, http::Request& req, std::string path,
                                            RsvpForm form) {
  auto open = co_await open_record(state, req, kRsvp, path, Purpose::Respond);
  if (!open) {
    co_return std::move(open.error());
  }
  // The answer is stored and mailed as posted.
  json entry = {{"answer", form.answer}, {"at", now_iso()}, {"email", form.email}};
  if (auto refused = add_response(req, kRsvp, *open, std::move(entry))) {
    co_return std::move(*refused);
  }

  const std::string title = text_or(open->value, "title", "RSVP");
  const std::string organizer = text_or(open->value, "organizer");
  record::Commit change = change_of(kRsvp, *open);
  change.mail(organizer, fmt::format("RSVP: {} → {}", form.answer, title),
              fmt::format("{} responded \"{}\" to \"{}\".", form.email, form.answer, title));
  change.log_after_mail("rsvp: submitted",
                        {log::display("email", form.email), log::display("answer", form.answer)});
  // The commit sends this notice after the mail, under the organizer's account; signature, booking
  // and form responses send none.
  change.notice("rsvp", open->link.resource_path);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return empty_refusal(500);
  }

  // Any answer other than yes, maybe or no, such as one from a custom option, gets the plain
  // thanks.
  std::string_view thanks = "Thanks for responding.";
  if (form.answer == "yes") {
    thanks = "Great — see you there.";
  } else if (form.answer == "maybe") {
    thanks = "Noted — we'll count on maybe.";
  } else if (form.answer == "no") {
    thanks = "Thanks for letting us know.";
  }
  co_return roadmap_html_response(
      200,
      page_shell(title, fmt::format(R"(<div class="card ok"><h2>✓ Recorded</h2><p>{}</p></div>)", thanks)));
}

// ---- star ratings ----

std::uint8_t clamp_stars(std::uint8_t stars) {
  // Keeps ratings within 1..5: a posted 0 becomes 1 and 9 becomes 5.
  return std::clamp<std::uint8_t>(stars, 1, 5);
}

// E.g. 3 gives "★★★☆☆"; the caller passes an already clamped count.
std::string star_text(std::uint8_t stars) {
  std::string text;
  for (unsigned n = 1; n <= 5; ++n) {
    text += n <= stars ? "★" : "☆";
  }
  return text;
}

asio::awaitable<http::Response> rate_page(const AppState& state, http::Request& req, std::string path) {
  auto open = co_await open_record(state, req, kRate, path, Purpose::Show);
  if (!open) {
    co_return std::move(open.error());
  }
  const json& rec = open->value;
  const std::string title = text_or(rec, "title", "Rate");
  std::string buttons;
  // Five submit buttons, each posting its own count as "stars" together with the email and comment
  // fields.
  for (unsigned n = 1; n <= 5; ++n) {
    buttons += fmt::format(
        R"(<button type="submit" name="stars" value="{0}" class="star" aria-label="{0} stars">★</button>)",
        n);
  }
  std::string card =
      fmt::format(R"(<div class="card"><div class="who">{} asks:</div><h1>{}</h1><p class="meta">{}</p>)"
                  R"(<form method="POST" action="">{})"
                  R"(<label>Comment <span class="opt">(optional)</span>)"
                  R"(<input name="comment" placeholder="What worked, what didn't"></label>)"
                  R"(<div class="star-row">{}</div></form></div>)",
                  html_escape(text_or(rec, "organizerName")), html_escape(title),
                  html_escape(text_or(rec, "prompt", "How was it?")), kEmailLabel, buttons);
  co_return roadmap_html_response(200, page_shell(title, std::move(card)));
}

asio::awaitable<http::Response> rate_submit(const AppState& state, http::Request& req, std::string path,
                                            RateForm form) {
  auto open = co_await open_record(state, req, kRate, path, Purpose::Respond);
  if (!open) {
    co_return std::move(open.error());
  }
  // Clamped before anything uses it, so the record, the mail and the log line all carry the same
  // value.
  const std::uint8_t stars = clamp_stars(form.stars);
  json entry = {{"at", now_iso()}, {"comment", form.comment}, {"email", form.email}, {"stars", stars}};
  if (auto refused = add_response(req, kRate, *open, std::move(entry))) {
    co_return std::move(*refused);
  }

  const std::string title = text_or(open->value, "title", "Feedback");
  const std::string organizer = text_or(open->value, "organizer");
  record::Commit change = change_of(kRate, *open);
  change.mail(organizer, fmt::format("⭐ {} stars: {}", stars, title),
              fmt::format("{} rated {} stars on \"{}\".\n\nComment: {}", form.email, stars, title,
                          or_none(form.comment)));
  change.log_after_mail("rate: submitted", {log::display("email", form.email), log::num("stars", stars)});
  change.notice("rate", open->link.resource_path);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return empty_refusal(500);
  }
  // The heading is the clamped rating drawn as stars.
  co_return roadmap_html_response(
      200, page_shell(title, fmt::format(R"(<div class="card ok"><h2>{}</h2>)"
                                         R"(<p>Thanks — your feedback was recorded.</p></div>)",
                                         star_text(stars))));
}

// ---- approvals ----

asio::awaitable<http::Response> approve_page(const AppState& state, http::Request& req, std::string path) {
  auto open = co_await open_record(state, req, kApprove, path, Purpose::Show);
  if (!open) {
    co_return std::move(open.error());
  }
  const json& rec = open->value;
  const std::string title = text_or(rec, "title", "Approval");
  // A missing or non-text "decision" counts as pending; any other text ends the form, e.g.
  // "approved" shows "Already approved".
  const std::string decision = text_or(rec, "decision", "pending");
  std::string card;
  if (decision == "pending") {
    const std::string description = text_or(rec, "description");
    const std::optional<std::string> document_url = document_link(rec);
    card = fmt::format(R"(<div class="card"><div class="who">{} asks you to approve:</div><h1>{}</h1>)",
                       html_escape(text_or(rec, "organizerName")), html_escape(title));
    if (!description.empty()) {
      card += fmt::format(R"(<p class="meta">{}</p>)", html_escape(description));
    }
    // Both tests: `document_link` lets an empty address through as a relative one, and an empty
    // href would only point back at this page.
    if (document_url && !document_url->empty()) {
      card += fmt::format(R"(<p><a href="{}" target="_blank">📄 Review document ↗</a></p>)",
                          html_escape(*document_url));
    }
    card += fmt::format(
        R"(<form method="POST" action="">{})"
        R"(<label>Comment <span class="opt">(optional)</span>)"
        R"(<input name="comment" placeholder="Reason or context"></label>)"
        R"(<div class="rsvp-btns">)"
        R"(<button type="submit" name="decision" value="approved" style="background:#16a34a;color:#fff">)"
        R"(✓ Approve</button>)"
        R"(<button type="submit" name="decision" value="rejected" style="background:#dc2626;color:#fff">)"
        R"(✗ Reject</button>)"
        R"(</div></form></div>)",
        kEmailLabel);
  } else {
    // The decision text is escaped once and used in both places through the {0} argument.
    card = fmt::format(
        R"(<div class="card ok"><h2>Already {0}</h2><p>This request has already been {0}.</p></div>)",
        html_escape(decision));
  }
  co_return roadmap_html_response(200, page_shell(title, std::move(card)));
}

asio::awaitable<http::Response> approve_submit(const AppState& state, http::Request& req, std::string path,
                                               ApproveForm form) {
  auto open = co_await open_record(state, req, kApprove, path, Purpose::Respond);
  if (!open) {
    co_return std::move(open.error());
  }
  // Checked after the record is opened and locked, so an unknown decision ends as 400 with the
  // record untouched and the lock released.
  const bool approved = form.decision == "approved";
  if (!approved && form.decision != "rejected") {
    co_return empty_refusal(400);
  }
  json entry = {
      {"at", now_iso()}, {"comment", form.comment}, {"decision", form.decision}, {"email", form.email}};
  // Also sets the top-level "decision", the value `approve_page` reads, so after this the page
  // shows "Already approved" or "Already rejected" instead of the form.
  if (auto refused = add_response(req, kApprove, *open, std::move(entry), "decision", form.decision)) {
    co_return std::move(*refused);
  }

  const std::string title = text_or(open->value, "title", "Approval");
  const std::string organizer = text_or(open->value, "organizer");
  const std::string_view mark = approved ? "✓" : "✗";
  record::Commit change = change_of(kApprove, *open);
  // Subject e.g. "✓ APPROVED: Budget"; the body gives the address and the decision word as posted,
  // with "(none)" for an empty comment.
  change.mail(
      organizer, fmt::format("{} {}: {}", mark, approved ? "APPROVED" : "REJECTED", title),
      fmt::format("{} {} \"{}\".\n\nComment: {}", form.email, form.decision, title, or_none(form.comment)));
  change.log_after_mail("approve: submitted",
                        {log::display("email", form.email), log::display("decision", form.decision)});
  change.notice("approve", open->link.resource_path);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return empty_refusal(500);
  }
  // Green border and ✓ for approved, red and ✗ for rejected, in the colours of the form's two
  // buttons.
  co_return roadmap_html_response(
      200, page_shell(title, fmt::format(R"(<div class="card ok" style="border-color:{}"><h2>{} {}</h2>)"
                                         R"(<p>Your decision has been recorded and the organizer has been )"
                                         R"(notified.</p></div>)",
                                         approved ? "#16a34a" : "#dc2626", mark,
                                         approved ? "Approved" : "Rejected")));
}

}  // namespace ovaro::handlers
