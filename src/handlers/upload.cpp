/*
 * Handles upload share links: a GET page that shows a shared folder as a drop target with the
 * files already in it, and a PUT that streams one file into that folder. The PUT keeps a fixed
 * order: rate check, share-link parsing, size and file-name checks, the folder's share policy,
 * then streaming into an upload area and store_upload, which decides the stored name. Once the
 * upload area is open, each outcome releases it before answering. next_upload_id gives each upload
 * its own id within the process, and numbered_candidate makes the names tried when a name is
 * taken.
 */
#include "handlers/upload.hpp"

#include "handlers/upload_area.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "escape.hpp"
#include "filename.hpp"
#include "handlers/blank_documents.hpp"
#include "handlers/folder_pages.hpp"
#include "handlers/request_info.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "page_templates.hpp"
#include "pages/render.hpp"
#include "platform/platform.hpp"
#include "policy.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;
using http::plain_response;

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::upload";
constexpr std::string_view kPrefix = "/upload/";
// This is the exact reported text that store_upload treats as a name collision; any other
// ServerReported text is a failure.
constexpr std::string_view kFileExists = "file already exists";
// The drop page's content policy allows inline script and style, fetches to the same origin and
// data: images, and forbids framing.
constexpr std::string_view kDropPagePolicy =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors 'none';";

// How the collision loop ended.
struct StoreOutcome {
  // Taken means every name tried already existed; Failed means any other refusal or error.
  enum class Kind { Stored, Taken, Failed };
  Kind kind;
  std::string text;                             // Stored: the name; Failed: what went wrong
  log::Level failure_level = log::Level::Warn;  // Failed: DEBUG when the guest left meanwhile
};

// Stores the upload under the base name or, with "rename", under the first free numbered
// candidate; the mail server never overwrites, so two uploads of one name both survive.
asio::awaitable<StoreOutcome> store_upload(const AppState& state, const std::string& upload_id,
                                           const std::string& folder, const std::string& base_name) {
  // With the Rename policy up to 100 names are tried: the base name, then numbered_candidate 1
  // through 99. Otherwise only the base name is tried.
  const bool rename = state.config->policy.collision == CollisionPolicy::Rename;
  const unsigned attempts = rename ? 100 : 1;
  std::string candidate = base_name;
  for (unsigned i = 0; i < attempts; ++i) {
    const std::string target = fmt::format("{}/{}", folder, candidate);
    // The same uploaded data under upload_id is offered at each candidate path until one is
    // accepted.
    auto stored = co_await state.ximss->file_store(upload_id, target);
    if (stored) {
      co_return StoreOutcome{StoreOutcome::Kind::Stored, std::move(candidate)};
    }
    const XimssError& error = stored.error();
    // An error that is not a server refusal ends the loop at once with its own level, so a
    // cancelled request logs at DEBUG. A server refusal other than kFileExists also ends it and is
    // logged at WARN with its code and text.
    if (error.kind != XimssError::Kind::ServerReported) {
      co_return StoreOutcome{StoreOutcome::Kind::Failed, ximss_error_text(error),
                             storage_failure_level(error)};
    }
    if (error.reported != kFileExists) {
      co_return StoreOutcome{StoreOutcome::Kind::Failed, fmt::format("cgp {}:{}", error.code, error.text)};
    }
    // Without Rename, the first collision ends the loop as Taken, which is answered 409.
    if (!rename) {
      break;
    }
    candidate = numbered_candidate(base_name, i + 1);
  }
  co_return StoreOutcome{StoreOutcome::Kind::Taken, {}};
}

// What the URL of a file of the folder is built from on the drop-folder page: the folder path
// without empty segments, not yet encoded.
std::string plain_folder_path(std::string_view resource_path) {
  return encode_folder_path(resource_path, [](std::string_view segment) { return std::string(segment); });
}

// Joins size and modification time with " · " when both are known. Otherwise it shows whichever
// one is known, or nothing.
std::string listing_meta(const FolderEntry& entry) {
  if (entry.size && entry.time_modified) {
    return fmt::format("{} · {}", size_text(*entry.size), ximss_time_text(*entry.time_modified));
  }
  if (entry.size) {
    return size_text(*entry.size);
  }
  if (entry.time_modified) {
    return ximss_time_text(*entry.time_modified);
  }
  return {};
}

// The "Already in this folder" block, or nothing for an empty folder.
std::string listing_block(const ParsedPath& share, const std::vector<FolderEntry>& entries) {
  if (entries.empty()) {
    return {};
  }
  // The folder path is kept in two forms. The plain one goes to webuser_file_url together with
  // encode_component. The edit address is assembled with fmt::format, so its parts are encoded
  // here.
  const std::string folder = plain_folder_path(share.resource_path);
  const std::string folder_link =
      account_and_folder(share.user_domain, encode_folder_path(share.resource_path, encode_component));
  const std::string key = encode_component(share.key);
  std::string rows;
  for (const FolderEntry& entry : entries) {
    const std::string file_path =
        folder.empty() ? entry.file_name : fmt::format("{}/{}", folder, entry.file_name);
    std::string edit;
    // An Edit link appears only for files whose lower-cased extension upload_editable accepts,
    // never for folders.
    if (!entry.is_folder && upload_editable(lowercase_extension(entry.file_name))) {
      const std::string address = fmt::format("/sys/roverod.wcgp/edit-in/{}/pwd/{}/{}", folder_link, key,
                                              encode_component(entry.file_name));
      // The click adds a fresh "?_cb=" so the editor page never comes from a cache.
      edit = fmt::format(
          R"html(<a class="edit-btn" href="{}" target="_blank" onclick="this.href=this.href.replace(/[?]_cb=\d+/,'')+'?_cb='+Date.now()">Edit</a>)html",
          attr_escape(address));
    }
    // Every name, link and meta text goes through attr_escape before it is written into the
    // markup.
    rows += fmt::format(
        R"(<li><span class="icon">{}</span><a href="{}" download>{}</a>{}<span class="meta">{}</span></li>)",
        entry.is_folder ? "📁" : "📄",
        attr_escape(webuser_file_url(share.user_domain, file_path, share.key, encode_component)),
        attr_escape(entry.file_name), edit, attr_escape(listing_meta(entry)));
  }
  return fmt::format(R"(<div class="listing"><h2>Already in this folder</h2><ul>{}</ul></div>)", rows);
}

}  // namespace

// Relaxed ordering is enough, because fetch_add still hands each caller a distinct number and
// nothing else is ordered by it. For example, the seventh upload of process 4242 gets gw-4242-7.
std::string next_upload_id() {
  static std::atomic<std::uint64_t> counter{1};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("gw-{}-{}", platform::process_id(), n);
}

// The number goes before the last dot. For example, report.pdf and 2 give report-2.pdf, and
// archive.tar.gz gives archive.tar-1.gz. A leading dot (.env), a trailing dot (name.) or no dot
// (README) appends instead, giving .env-1, name.-1 and README-1.
std::string numbered_candidate(std::string_view base, unsigned n) {
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) {
    return fmt::format("{}-{}", base, n);
  }
  return fmt::format("{}-{}{}", base.substr(0, dot), n, base.substr(dot));
}

asio::awaitable<http::Response> upload_put(const AppState& state, http::Request& req, std::string path) {
  const auto address = client_ip(req.peer, req.headers);
  const std::string ip = address.to_string();
  // The rate is checked before any parsing or storage call.
  if (auto allowed = state.rate_limiter->rate_check(address); !allowed) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span, "rate limited", log::display("ip", ip),
                 log::display("denial", denial_text(allowed.error())));
    co_return plain_response(429, "rate limit");
  }

  auto share = read_share_link(kPrefix, path);
  if (!share) {
    const ShareLinkRefusal& refusal = share.error();
    // A path that parses but names ".", "..", "\" or a control character would reach outside the
    // shared folder once it is a storage path.
    const std::string_view why =
        refusal.parse_error ? url_error_text(*refusal.parse_error) : "unsafe path segment";
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span, fmt::format("url parse: {}", why),
                 log::display("ip", ip), log::display("path", mask_link_key(refusal)));
    co_return plain_response(400, "bad url");
  }
  // An empty remainder names the folder itself, not a file to store.
  if (share->remainder.empty()) {
    co_return plain_response(400, "filename required");
  }
  // A declared length over the limit is refused before the body is read. Without a declared
  // length, the limit is still passed to upload_stream, and an over-limit stream also becomes 413.
  const std::optional<std::uint64_t> declared = declared_length(req.headers);
  const std::uint64_t limit = state.config->server.max_upload_bytes();
  if (declared && *declared > limit) {
    co_return plain_response(413, "too large");
  }
  // TooLong and DenylistedExtension get answers of their own without a log line; every other
  // refusal is logged with its reason and answered 400.
  auto checked = validate_filename(share->remainder, state.config->policy.upload_denylist);
  if (!checked) {
    switch (checked.error()) {
      case FilenameError::TooLong:
        co_return plain_response(400, "name too long");
      case FilenameError::DenylistedExtension:
        co_return plain_response(403, "extension denylisted");
      default:
        OVARO_LOG_IN(log::Level::Warn, kTarget, req.span,
                     fmt::format("reject filename: {}", filename_error_text(checked.error())),
                     log::display("ip", ip));
        co_return plain_response(400, "bad filename");
    }
  }
  if (hidden_from_listing(*checked)) {
    // Metadata, index switches and system names would change what the owner's folder shows.
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span, "reject filename: HiddenName", log::display("ip", ip));
    co_return plain_response(400, "bad filename");
  }
  const std::string base_name = std::move(*checked);
  const std::string folder = share->ximss_path();

  // The attributes are read before any upload area exists, so a refused or expired link leaves
  // nothing to release. A ServerReported failure reads as 404, and any other as 500 after a log
  // line.
  auto attrs = co_await state.ximss->file_attr_read(folder);
  if (!attrs) {
    co_return plain_response(
        read_failure_status(kTarget, req.span, "ximss error on fileAttrRead", attrs.error()));
  }
  // Any decision other than Allowed or Expired is answered 403 without saying why.
  switch (check_share_policy(*attrs, share->key, ShareAccess::Upload)) {
    case PolicyDecision::Allowed:
      break;
    case PolicyDecision::Expired:
      co_return plain_response(410, "link expired");
    default:
      co_return plain_response(403);
  }

  // From here on an upload area exists in the storage session: every path below clears it once.
  const std::string upload_id = next_upload_id();
  UploadArea area = co_await UploadArea::open(state, upload_id);
  auto streamed = co_await state.ximss->upload_stream(declared, upload_id, base_name, *req.body, limit);
  if (!streamed) {
    warn_storage_failure(kTarget, req.span, "upload_stream failed", streamed.error());
    co_await area.release();
    // An over-limit stream answers 413, like a declared length over the limit; every other stream
    // failure answers 500.
    co_return upload_over_limit(streamed.error()) ? plain_response(413, "too large") : plain_response(500);
  }

  StoreOutcome outcome = co_await store_upload(state, upload_id, folder, base_name);
  switch (outcome.kind) {
    case StoreOutcome::Kind::Stored: {
      co_await area.release();
      // Without a declared length, the reply and the log report 0 bytes, not the size that was
      // streamed.
      const std::uint64_t bytes = declared.value_or(0);
      OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "upload ok (streaming)", log::display("ip", ip),
                   log::display("folder", folder), log::display("file", outcome.text),
                   log::num("bytes", bytes), log::display("upload_id", upload_id));
      // stored is the name actually used, which under Rename may be a numbered candidate rather
      // than the requested one.
      nlohmann::json reply{{"bytes", bytes}, {"ok", true}, {"stored", std::move(outcome.text)}};
      co_return http::json_response(201, reply);
    }
    case StoreOutcome::Kind::Taken:
      co_await area.release();
      co_return plain_response(409, "file exists");
    case StoreOutcome::Kind::Failed:
      // The failure is logged at the level store_upload chose, so a request whose guest left logs
      // at DEBUG.
      OVARO_LOG_IN(outcome.failure_level, kTarget, req.span,
                   fmt::format("fileStore failed: {}", outcome.text));
      co_await area.release();
      co_return plain_response(500);
  }
  // This is reached only if kind holds a value outside the three handled above.
  co_return plain_response(500);
}

asio::awaitable<http::Response> upload_page(const AppState& state, http::Request& req, std::string path) {
  static const pages::Template page(pages::folder_drop);
  // This yields either the parsed share or a status that is answered as it is.
  auto share =
      co_await open_share_page(state, kPrefix, path, ShareAccess::Upload, kTarget, req.span, "upload_page");
  if (!share) {
    co_return http::status_response(share.error());
  }
  const std::string folder = share->ximss_path();
  // A folder that cannot be listed is shown as an empty one.
  auto entries = co_await state.ximss->list_folder_entries(folder);
  const std::string listing = entries ? listing_block(*share, *entries) : std::string();

  // The three blank documents are built into one JSON object on first use, keyed by extension, and
  // handed to the page's script.
  static const nlohmann::json blanks{
      {"docx", blank_docx_base64}, {"pptx", blank_pptx_base64}, {"xlsx", blank_xlsx_base64}};
  std::string body = page.render({pages::attr("account", share->user_domain),
                                  pages::attr("logo_url", state.config->server.logo_url),
                                  pages::attr("folder_name", last_segment(share->resource_path)),
                                  pages::html("listing", listing), pages::script("blanks", blanks)});
  // The page is served with kDropPagePolicy, which lets its inline script run and fetch from the
  // same origin.
  co_return http::html_response(200, std::move(body), http::PageHeaders{{}, kDropPagePolicy});
}

}  // namespace ovaro::handlers
