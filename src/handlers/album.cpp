/*
 * Serves photo albums from a stored JSON record that lists image names in one folder of the
 * owner's storage. Both GET routes go through `open_album`, which reads the share link and loads
 * the record under the link's key. `album_page` then renders the gallery or the empty page, and
 * `album_image` streams one listed file. `album_action` loads the record under its lock, checks
 * the post, replaces or appends a rating, appends a note, and then moves record and lock into a
 * `record::Commit` that writes, mails the organizer and logs. The `album` helpers read the
 * record's arrays leniently and build the inline script data the gallery reads.
 */
#include "handlers/album.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "escape.hpp"
#include "handlers/record.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "page_templates.hpp"
#include "pages/render.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/time_text.hpp"
#include "util/unicode_text.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace album {

namespace {

// Per-image totals gathered by `album_stats_script`: `sum / count` gives the average. `notes`
// points into the record, so it is only valid while that record is alive and unchanged.
struct ImageStats {
  double sum = 0;
  std::uint32_t count = 0;
  std::vector<const nlohmann::json*> notes;  // elements of the record's `notes`, in order
};

// Case is kept as written: "IMG.Heic" gives "Heic" and "README" gives "README", so callers compare
// with `ascii_iequals`.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Elements of the record's array `key`; none when the record is not an object or the value is
// not an array.
const nlohmann::json& array_or_empty(const nlohmann::json& record, std::string_view key) {
  // Static, so the returned reference outlives the call when the array is absent; callers only
  // read it.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const nlohmann::json* value = record::array_at(record, key);
  return value == nullptr ? kEmpty : *value;
}

// True when `value` is an object whose `key` is a text byte-equal to `text`.
bool text_is(const nlohmann::json& value, std::string_view key, std::string_view text) {
  // Non-object elements, such as a bare string inside `images`, never match.
  if (!value.is_object()) {
    return false;
  }
  const auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

}  // namespace

std::string json_script_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        out += "\\u003c";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Byte-exact match on `name`; a matching element anywhere in `images` is enough.
bool album_has_image(const nlohmann::json& record, std::string_view name) {
  const nlohmann::json& images = array_or_empty(record, "images");
  return std::any_of(images.begin(), images.end(),
                     [&](const nlohmann::json& image) { return text_is(image, "name", name); });
}

// Precondition: `ratings` is an array, which `album_action` ensures through `record::array_at`.
// The first match wins, which is how one visitor's new rating of an image replaces the old one
// instead of adding another.
std::optional<std::size_t> find_rating_index(const nlohmann::json& ratings, std::string_view email,
                                             std::string_view image) {
  for (std::size_t i = 0; i < ratings.size(); ++i) {
    if (text_is(ratings[i], "email", email) && text_is(ratings[i], "image", image)) {
      return i;
    }
  }
  return std::nullopt;
}

// Example: "IMG.Heic" gives "image/heic", both "jpg" and "jpeg" give "image/jpeg", and an
// extension not in the table gives "application/octet-stream".
std::string_view image_content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"avif", "image/avif"},
  }};
  const std::string_view ext = extension_of(name);
  for (const auto& [known, type] : kTypes) {
    if (util::ascii_iequals(ext, known)) {
      return type;
    }
  }
  return "application/octet-stream";
}

// A name without a dot is judged whole, so a file named "svg" also counts as active.
bool is_active_image(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kActive{"svg", "svgz",  "htm", "html",
                                                           "xht", "xhtml", "xml"};
  const std::string_view ext = extension_of(name);
  return std::any_of(kActive.begin(), kActive.end(),
                     [&](std::string_view active) { return util::ascii_iequals(ext, active); });
}

std::string album_stats_script(const nlohmann::json& record) {
  std::unordered_map<std::string, ImageStats> stats;
  // `stats[...]` creates the entry on first sight, so every rating for one image name lands in one
  // entry.
  for (const nlohmann::json& rating : array_or_empty(record, "ratings")) {
    ImageStats& s = stats[record::text_or(rating, "image")];
    // Only a whole number written without fraction or exponent counts; any other value adds 0.
    s.sum += static_cast<double>(record::unsigned_at(rating, "stars").value_or(0));
    ++s.count;
  }
  // An image with notes but no ratings keeps count 0, and the guard at the format call then prints
  // its average as 0.00.
  for (const nlohmann::json& note : array_or_empty(record, "notes")) {
    stats[record::text_or(note, "image")].notes.push_back(&note);
  }

  // Entries come in the hash map's order, not display order; the page script looks them up by
  // name.
  std::string out = "{";
  for (const auto& [name, s] : stats) {
    // A size above 1 means an entry already follows "{", so a comma goes before every entry but
    // the first.
    if (out.size() > 1) {
      out += ',';
    }
    std::string notes = "[";
    for (const nlohmann::json* note : s.notes) {
      if (notes.size() > 1) {
        notes += ',';
      }
      notes += util::json_to_string(*note);
    }
    notes += ']';
    std::string safe_notes;
    safe_notes.reserve(notes.size());
    for (const char c : notes) {
      if (c == '<') {
        safe_notes += "\\u003c";
      } else {
        safe_notes += c;
      }
    }
    // Example: two ratings of 5 and 4 for "a.jpg" give `"a.jpg": {"avg": 4.50, "count": 2,
    // "notes": [...]}`. `{{` and `}}` are literal braces for fmt.
    fmt::format_to(std::back_inserter(out), R"("{}": {{"avg": {:.2f}, "count": {}, "notes": {}}})",
                   json_script_escape(name), s.count == 0 ? 0.0 : s.sum / s.count, s.count, safe_notes);
  }
  out += '}';
  return out;
}

}  // namespace album

namespace {

// Log target shared by every message of this file.
constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::album";
constexpr std::string_view kAlbumFolder = "ovaro-albums";
// Public URL prefix written into the page script for its links back to this helper.
constexpr std::string_view kPublicPrefix = "/sys/roverod.wcgp";
constexpr std::string_view kRatings = "ratings";
constexpr std::string_view kNotes = "notes";

// The album page and its empty form: always 200, never cached.
http::Response album_html_response(std::string page) {
  return http::html_response(200, std::move(page), {http::kNoStore, {}});
}

std::string album_page_shell(std::string_view title, std::string body) {
  // Static, so the template is built once per process and reused by every page.
  static const pages::Template shell(pages::album_shell);
  return shell.render({pages::text("title", title), pages::html("body", std::move(body))});
}

// The image names in display order, duplicates kept.
std::vector<std::string> listed_names(const nlohmann::json& record) {
  // Elements that are not objects, or have no text `name`, are skipped rather than refused.
  std::vector<std::string> names;
  const nlohmann::json* images = record::array_at(record, "images");
  if (images == nullptr) {
    return names;
  }
  for (const nlohmann::json& image : *images) {
    if (image.is_object()) {
      const auto name = image.find("name");
      if (name != image.end() && name->is_string()) {
        names.push_back(name->get<std::string>());
      }
    }
  }
  return names;
}

std::string gallery_body(const ParsedPath& link, const nlohmann::json& record, std::string_view title,
                         const std::vector<std::string>& names) {
  static const pages::Template gallery(pages::album_gallery);
  const std::string description = record::text_or(record, "description");
  std::string images = "[";
  for (const std::string& name : names) {
    if (images.size() > 1) {
      images += ',';
    }
    // Each name becomes a quoted script string; together they form a JS array literal in display
    // order.
    images += fmt::format("\"{}\"", album::json_script_escape(name));
  }
  images += ']';
  // Example: account "a.example", album "trip" and key "k1" give "~a.example/trip/pwd/k1"; the
  // page and image URLs both build on this tail so the script loads images and posts through the
  // same link.
  const std::string tail = fmt::format("~{}/{}/pwd/{}", link.user_domain, link.resource_path, link.key);
  return gallery.render({
      pages::text("who", record::text_or(record, "organizerName")),
      pages::text("title", title),
      pages::html("description", description.empty()
                                     ? std::string()
                                     : fmt::format(R"(<p class="desc">{}</p>)", html_escape(description))),
      pages::html("images", std::move(images)),
      pages::html("stats", album::album_stats_script(record)),
      pages::html("page_url", album::json_script_escape(fmt::format("{}/album/{}", kPublicPrefix, tail))),
      pages::html("image_url",
                  album::json_script_escape(fmt::format("{}/album-img/{}", kPublicPrefix, tail))),
  });
}

// "~{account}/private/ovaro-albums/{album}.json"; also the key of the album's lock.
std::string album_record_path(const ParsedPath& link) {
  // Every route on one album derives the same path, so the load, the lock and the write all meet
  // on one record.
  return record::record_path(link.user_domain, kAlbumFolder, link.resource_path);
}

std::string mail_subject(unsigned stars, std::string_view title, std::string_view image) {
  // Example: 4 stars, title "Trip" and image "a.jpg" give "⭐ 4 · Trip · a.jpg"; with 0 stars the
  // subject is "Trip · a.jpg".
  const std::string rating = stars > 0 ? fmt::format("⭐ {} · ", stars) : std::string();
  return fmt::format("{}{} · {}", rating, title, image);
}

std::string mail_body(const AlbumActionForm& form, unsigned stars, bool has_note, std::string_view title) {
  std::string body;
  if (stars > 0) {
    body += fmt::format("{} rated \"{}\" {} stars on \"{}\".\n", form.email, form.image, stars, title);
  }
  if (has_note) {
    // The note goes out as posted, untrimmed; the trim in `album_action` only decides whether a
    // note is present.
    body += fmt::format("Note: {}\n", form.note);
  }
  return body;
}

// What both GET routes start with: the share link read behind `prefix` and the album record
// opened under the link's key.
struct OpenedAlbum {
  ParsedPath link;
  nlohmann::json record;
};

// The status of the empty refusal when the link does not read (400) or the record does not open
// (404, 500, 403).
asio::awaitable<std::expected<OpenedAlbum, unsigned>> open_album(const AppState& state,
                                                                 const http::Request& req,
                                                                 std::string_view handler,
                                                                 std::string_view prefix,
                                                                 const std::string& capture) {
  // A link that does not read is refused with 400 before any storage call.
  auto link = read_share_link(prefix, capture);
  if (!link) {
    co_return std::unexpected(400u);
  }
  const std::string record_path = album_record_path(*link);
  // On failure, `load` yields the status to answer with, and it is passed on unchanged.
  auto loaded = co_await record::load(state, record_path, link->key, kTarget, req.span, handler);
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  OpenedAlbum opened{std::move(*link), std::move(*loaded)};
  co_return opened;
}

}  // namespace

asio::awaitable<http::Response> album_page(const AppState& state, http::Request& req, std::string path) {
  auto album = co_await open_album(state, req, "album_page", "/album/", path);
  if (!album) {
    co_return http::plain_response(album.error());
  }
  const nlohmann::json& record = album->record;
  const std::string title = record::text_or(record, "title", "Album");
  const std::vector<std::string> names = listed_names(record);
  // With no listed names, the page has no gallery, no stats script and no image URLs.
  if (names.empty()) {
    static const pages::Template empty(pages::album_empty);
    co_return album_html_response(album_page_shell(title, empty.render({})));
  }
  co_return album_html_response(album_page_shell(title, gallery_body(album->link, record, title, names)));
}

asio::awaitable<http::Response> album_image(const AppState& state, http::Request& req, std::string path) {
  auto album = co_await open_album(state, req, "album_image", "/album-img/", path);
  if (!album) {
    co_return http::plain_response(album.error());
  }
  const ParsedPath& link = album->link;
  // The image name comes from the link's remainder after the key; a remainder that does not read
  // gives 400.
  const auto image = album_image_name(link.remainder);
  if (!image) {
    co_return http::plain_response(400);
  }
  const std::string_view name = *image;
  // Only names listed in the record are served, so a link cannot fetch other files in the folder;
  // an unlisted name gives 404.
  if (!album::album_has_image(album->record, name)) {
    co_return http::plain_response(404);
  }
  const std::string folder_text = record::text_or(album->record, "folderPath");
  std::string_view folder = folder_text;
  // Slashes are trimmed from both ends: folder "/Photos/Trip/" with "a.jpg" gives
  // "Photos/Trip/a.jpg", and an empty folder gives the name alone at the account root.
  while (folder.starts_with('/')) {
    folder.remove_prefix(1);
  }
  while (folder.ends_with('/')) {
    folder.remove_suffix(1);
  }
  const std::string relative = folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
  // The helper reads with rights over every account: a folder or name that climbs out of the
  // owner's storage (a ".." segment, a "\" or a control character) is never read.
  if (!is_safe_storage_path(relative)) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span,
                 "album_image refused: the image path leaves the account");
    co_return http::plain_response(404);
  }
  const std::string storage_path = fmt::format("~{}/{}", link.user_domain, relative);
  auto bytes = co_await state.ximss->read_file(storage_path);
  // Every read failure answers 404; only the log level, chosen by `storage_failure_level`,
  // differs.
  if (!bytes) {
    OVARO_LOG_IN(storage_failure_level(bytes.error()), kTarget, req.span,
                 fmt::format("album_image read failed: {}", ximss_error_text(bytes.error())));
    co_return http::plain_response(404);
  }
  http::Response r = http::bytes_response(200, album::image_content_type(name), std::move(*bytes));
  // Private caching for five minutes, since the bytes are reachable only through the album link.
  r.headers.add("cache-control", "private, max-age=300");
  if (album::is_active_image(name)) {
    // An SVG or HTML file opened directly then cannot run script as this site or be sniffed as
    // another type.
    r.headers.add("x-content-type-options", "nosniff");
    r.headers.add("content-security-policy", "sandbox");
  }
  co_return r;
}

asio::awaitable<http::Response> album_action(const AppState& state, http::Request& req, std::string path,
                                             AlbumActionForm form) {
  // The post reads its link behind the same "/album/" prefix as the page it comes from.
  auto link = read_share_link("/album/", path);
  if (!link) {
    co_return http::plain_response(400);
  }
  const std::string record_path = album_record_path(*link);
  // Held from the load to the write, so that posts to one album apply one after the other.
  auto held =
      co_await record::load_for_change(state, record_path, link->key, kTarget, req.span, "album_action");
  if (!held) {
    co_return http::plain_response(held.error());
  }
  nlohmann::json& record = held->value;
  if (!album::album_has_image(record, form.image)) {
    co_return http::plain_response(404);
  }
  const std::string at = util::utc_seconds_text(std::chrono::system_clock::now());
  // Stars are clamped, so 9 becomes 5; a value of 0 means the post carries no rating.
  const unsigned stars = std::min<unsigned>(form.stars, 5);
  const bool has_rating = stars > 0;
  // A note of only white space counts as no note; a post with neither a rating nor a note gets 400
  // before anything changes.
  const bool has_note = !util::trim_white_space(form.note).empty();
  if (!has_rating && !has_note) {
    co_return http::plain_response(400);
  }

  // Refused whole, before anything changes, when a list the post adds to is not a list.
  for (const std::string_view list : {has_rating ? kRatings : "", has_note ? kNotes : ""}) {
    if (list.empty()) {
      continue;
    }
    if (auto fits = record::can_append(record, list); !fits) {
      record::warn_refused(kTarget, req.span, "album_action", fits.error(), list, link->resource_path);
      co_return http::plain_response(500);
    }
  }
  if (has_rating) {
    nlohmann::json entry = {{"at", at}, {"email", form.email}, {"image", form.image}, {"stars", stars}};
    const nlohmann::json* ratings = record::array_at(record, kRatings);
    const auto same =
        ratings == nullptr ? std::nullopt : album::find_rating_index(*ratings, form.email, form.image);
    // Replacing in place keeps the rating's position; the results of `append` are dropped because
    // `can_append` has already passed for the list.
    if (same) {
      record[kRatings][*same] = std::move(entry);
    } else {
      (void)record::append(record, kRatings, std::move(entry));
    }
  }
  if (has_note) {
    nlohmann::json entry = {{"at", at}, {"email", form.email}, {"image", form.image}, {"note", form.note}};
    (void)record::append(record, kNotes, std::move(entry));
  }
  const std::string title = record::text_or(record, "title", "Album");
  const std::string organizer = record::text_or(record, "organizer");
  // The album's lock goes once the write has returned: the next post reads what this one wrote,
  // and a mail that hangs holds up no other post.
  record::Commit change(kTarget, record_path, std::move(record), std::move(*held->lock),
                        "album_action write failed");
  change.mail(organizer, mail_subject(stars, title, form.image), mail_body(form, stars, has_note, title));
  change.log_after_mail("album: submission recorded",
                        {log::display("email", form.email), log::display("image", form.image),
                         log::num("stars", stars), log::num("has_note", has_note)});
  change.notice("album", link->resource_path);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A failed commit answers 500; otherwise the visitor gets 200 with {"ok":true}.
  if (!co_await record::commit(executor, state, req.span, std::move(change))) {
    co_return http::plain_response(500);
  }
  co_return http::json_response(200, nlohmann::json{{"ok", true}});
}

}  // namespace ovaro::handlers
