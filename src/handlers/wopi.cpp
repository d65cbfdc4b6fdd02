/*
 * Hosts the single-file WOPI routes of a share link. Every request first passes open_target in a
 * fixed order: rate window, path, token, then the storage read of the file's share attributes.
 * Each handler then checks the share policy against the link key. wopi_get reads the whole file
 * and either returns it as an attachment (GetFile) or hashes it into a WopiFileInfo
 * (CheckFileInfo). wopi_put_file refuses an over-limit declared body, then save_body_over streams
 * the body into a fresh upload area, stores it over the file and releases the area on each path.
 */
#include "handlers/wopi.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "handlers/request_info.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "media_type.hpp"
#include "policy.hpp"
#include "util/constant_time.hpp"
#include "util/digest.hpp"
#include "util/time_text.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;
using http::status_response;

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::wopi";
// The capture suffix that selects GetFile on GET and is required for PutFile on POST.
constexpr std::string_view kContents = "/contents";

// What every single-file request has passed once its share attributes are read.
struct OpenedTarget {
  // Kept for the log lines of the handlers.
  asio::ip::address ip;
  WopiTarget target;
  // The raw share attributes, which the handlers hand to check_share_policy with the link key.
  std::string attrs;
};

// The opening steps of every single-file request, in their order: the client's rate windows
// (429), the path (400), the token (401), the share attributes of the file (404 when the mail
// server refuses the read; 500 after "wopi {operation} fileAttrRead: {error}" otherwise).
asio::awaitable<std::expected<OpenedTarget, unsigned>> open_target(const AppState& state, http::Request& req,
                                                                   std::string_view path,
                                                                   const AccessTokenQuery& query,
                                                                   std::string_view operation) {
  const auto ip = client_ip(req.peer, req.headers);
  // Checked before the path is even parsed, so a client over its window costs no parsing and no
  // storage read.
  if (!state.rate_limiter->rate_check(ip)) {
    co_return std::unexpected(429u);
  }
  auto target = parse_wopi_path(path);
  if (!target) {
    co_return std::unexpected(target.error());
  }
  // The token is compared before any storage access: a missing token or one unequal to the key
  // gets 401 without a read.
  if (!wopi_token_accepted(query.access_token, target->key)) {
    co_return std::unexpected(401u);
  }
  auto attrs = co_await state.ximss->file_attr_read(target->ximss_path);
  if (!attrs) {
    co_return std::unexpected(read_failure_status(
        kTarget, req.span, fmt::format("wopi {} fileAttrRead", operation), attrs.error()));
  }
  co_return OpenedTarget{ip, std::move(*target), std::move(*attrs)};
}

}  // namespace

std::expected<WopiTarget, unsigned> parse_wopi_path(std::string_view capture) {
  auto parsed = read_share_link("/wopi/", capture);
  // A share of an account's root has an empty resource path and so names no file: 400.
  if (!parsed || parsed->resource_path.empty()) {
    return std::unexpected(400u);
  }
  const std::string_view resource = parsed->resource_path;
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so "docs/q1/report.docx"
  // gives "report.docx" and a bare "report.docx" stays whole.
  std::string file_name(resource.substr(resource.rfind('/') + 1));
  // The braced list is evaluated in order, so ximss_path() is built before user_domain and key are
  // moved out.
  return WopiTarget{parsed->ximss_path(), std::move(parsed->user_domain), std::move(parsed->key),
                    std::move(file_name)};
}

bool wopi_token_accepted(const std::optional<std::string>& access_token, std::string_view key) {
  return access_token && util::constant_time_equal(*access_token, key);
}

// The version depends only on the content, so it changes whenever a save changes the bytes; the
// user id depends only on the link key, so every visitor of one link gets the same id.
WopiFileInfo::WopiFileInfo(std::string base_file_name, std::string_view content, std::string_view user_domain,
                           std::string_view user_id_prefix, std::string_view key)
    : base_file_name(std::move(base_file_name)),
      size(content.size()),
      version(util::hex_prefix(util::sha256(content), 8)),
      owner_id(fmt::format("cgp:{}", user_domain)),
      user_id(fmt::format("{}:{}", user_id_prefix, util::hex_prefix(util::sha256(key), 4))) {}

// ordered_json keeps insertion order, so the keys serialize in the order they are assigned here.
nlohmann::ordered_json WopiFileInfo::to_json() const {
  nlohmann::ordered_json j;
  j["BaseFileName"] = base_file_name;
  j["Size"] = size;
  j["Version"] = version;
  j["OwnerId"] = owner_id;
  j["UserId"] = user_id;
  j["UserFriendlyName"] = user_friendly_name;
  j["UserCanWrite"] = user_can_write;
  j["UserCanNotWriteRelative"] = user_can_not_write_relative;
  j["DisableCopy"] = disable_copy;
  j["DisablePrint"] = disable_print;
  j["SupportsUpdate"] = supports_update;
  j["SupportsLocks"] = supports_locks;
  return j;
}

http::Response last_modified_response() {
  // The time of the reply, not a time read from storage.
  return http::json_response(
      200, nlohmann::json{{"LastModifiedTime", util::rfc3339_utc(std::chrono::system_clock::now())}});
}

asio::awaitable<unsigned> save_body_over(const AppState& state, http::Request& req,
                                         const std::string& upload_id, const std::string& file_name,
                                         const std::string& storage_path, SaveLog texts) {
  // Opened before streaming so that each return below passes through release(); an exception or
  // cancellation leaves the clear to the area's destructor.
  UploadArea area = co_await UploadArea::open(state, upload_id);
  auto uploaded = co_await state.ximss->upload_stream(declared_length(req.headers), upload_id, file_name,
                                                      *req.body, state.config->server.max_upload_bytes());
  if (!uploaded) {
    warn_storage_failure(texts.target, req.span, texts.upload_failed, uploaded.error());
    co_await area.release();
    // 413 when the stream stopped at its limit, 500 for any other failure.
    co_return upload_failure_status(uploaded.error());
  }
  auto stored = co_await state.ximss->file_store_overwrite(upload_id, storage_path);
  if (!stored) {
    warn_storage_failure(texts.target, req.span, texts.store_failed, stored.error());
    co_await area.release();
    co_return 500u;
  }
  co_await area.release();
  // 0 means saved: callers treat any nonzero result as the status to answer.
  co_return 0u;
}

asio::awaitable<http::Response> wopi_get(const AppState& state, http::Request& req, std::string path,
                                         AccessTokenQuery query) {
  // A GET without "/contents" is CheckFileInfo; the operation name only labels logs and error
  // texts.
  const bool get_file = path.ends_with(kContents);
  const std::string_view operation = get_file ? "GetFile" : "CheckFileInfo";
  auto opened = co_await open_target(state, req, path, query, operation);
  if (!opened) {
    co_return status_response(opened.error());
  }
  const auto& [ip, target, attrs] = *opened;
  // Both operations need View; Edit is consulted only to tell CheckFileInfo whether saving is
  // offered.
  if (check_share_policy(attrs, target.key, ShareAccess::View) != PolicyDecision::Allowed) {
    co_return status_response(403);
  }
  const bool save =
      !get_file && check_share_policy(attrs, target.key, ShareAccess::Edit) == PolicyDecision::Allowed;
  // The whole file is read into memory: GetFile sends it, and CheckFileInfo needs it for the size
  // and the version hash.
  auto content = co_await state.ximss->read_file(target.ximss_path);
  if (!content) {
    co_return status_response(
        read_failure_status(kTarget, req.span, fmt::format("wopi {} fileRead", operation), content.error()));
  }
  const std::string ip_text = ip.to_string();
  if (get_file) {
    OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "wopi GetFile", log::display("ip", ip_text),
                 log::display("file", target.ximss_path), log::num("bytes", content->size()));
    co_return http::attachment_response(200, media_type_for_name(target.file_name), std::move(*content),
                                        target.file_name);
  }
  WopiFileInfo info(target.file_name, *content, target.user_domain, "guest", target.key);
  // Set only when the share allows Edit for this key.
  info.supports_update = save;
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "wopi CheckFileInfo", log::display("ip", ip_text),
               log::display("file", target.ximss_path), log::num("save", save));
  co_return http::json_response(200, info.to_json());
}

asio::awaitable<http::Response> wopi_put_file(const AppState& state, http::Request& req, std::string path,
                                              AccessTokenQuery query) {
  // Any POST capture without "/contents" is refused with 405 before the rate check, the token or
  // any storage access.
  if (!path.ends_with(kContents)) {
    co_return http::plain_response(405);
  }
  auto opened = co_await open_target(state, req, path, query, "PutFile");
  if (!opened) {
    co_return status_response(opened.error());
  }
  const auto& [ip, target, attrs] = *opened;
  // Expired gives 410; every other decision that is not Allowed gives 403.
  switch (check_share_policy(attrs, target.key, ShareAccess::Edit)) {
    case PolicyDecision::Allowed:
      break;
    case PolicyDecision::Expired:
      co_return status_response(410);
    default:
      co_return status_response(403);
  }
  // Checked after the policy and before streaming, so an oversize declared body is refused without
  // moving a byte into storage.
  if (declared_over_limit(state, req)) {
    co_return status_response(413);
  }
  // Gives "wopi-{process id}-{nanoseconds}", unique within the process.
  const std::string upload_id = make_upload_id("wopi");
  const SaveLog texts{kTarget, "wopi PutFile upload_stream", "wopi PutFile fileStore"};
  if (const unsigned refused =
          co_await save_body_over(state, req, upload_id, target.file_name, target.ximss_path, texts)) {
    co_return status_response(refused);
  }
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "wopi PutFile", log::display("ip", ip.to_string()),
               log::display("file", target.ximss_path),
               log::num("bytes", declared_length(req.headers).value_or(0)),
               log::display("upload_id", upload_id));
  co_return last_modified_response();
}

}  // namespace ovaro::handlers
