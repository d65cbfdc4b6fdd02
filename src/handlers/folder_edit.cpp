// Folder editing sessions. The editor never writes the edited file itself: it edits a temporary
// copy beside it, which Save copies back and Close removes; the sweeper removes the copies that a
// closed browser leaves behind. The save routes check the temporary copy's name before the share,
// so a wrong name costs no storage request.
#include "handlers/folder_edit.hpp"

#include "handlers/upload_area.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <page_templates.hpp>

#include "escape.hpp"
#include "filename.hpp"
#include "handlers/edit_launcher.hpp"
#include "handlers/editor_links.hpp"
#include "handlers/folder_path.hpp"
#include "handlers/request_info.hpp"
#include "handlers/share_link.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "pages/render.hpp"
#include "sweeper.hpp"
#include "util/unicode_text.hpp"
#include "util/unique_time.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::folder_wopi";

// One clock reading that ties the events of one request together; unlike the copy's name it
// need not be unique.
std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// A step of the editing route, tied to the request by its trace id.
void trace_step(const http::Request& req, std::string_view trace_id, std::string_view message) {
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, message, log::display("trace_id", trace_id));
}

// The page constants that the editing page's script reads, as JSON string literals.
pages::Slot constant(std::string_view name, const std::string& value) {
  return pages::script(name, nlohmann::json(value));
}

// The checks of the three session routes, in this order and before any storage request but the
// share's: the path, the temporary copy's name (`temp`; null for cleanup, whose path names the
// copy itself), the folder's share. The refusal is the status to answer.
asio::awaitable<std::expected<FolderFile, unsigned>> session_file(const AppState& state, std::string_view op,
                                                                  std::string_view path,
                                                                  const std::optional<std::string>* temp) {
  auto target = resolve_folder_file(op, path);
  if (!target) {
    co_return std::unexpected(400u);
  }
  if (!is_temp_name(temp != nullptr ? *temp : std::optional<std::string>(target->file))) {
    co_return std::unexpected(400u);
  }
  if (co_await check_folder_upload(state, target->folder_path()) != 0) {
    co_return std::unexpected(404u);
  }
  co_return std::move(*target);
}

// Copies the temporary copy `temp` over (or, without `overwrite`, to) the file that `target`
// names, and answers {"name", "ok"} after "{op} committed" (`temp` and the target under
// `target_field`), or 500 after "{op} fileCopy: {}".
asio::awaitable<http::Response> commit_copy(const AppState& state, const http::Request& req,
                                            std::string_view op, const FolderFile& target,
                                            std::string_view temp, std::string_view target_field,
                                            bool overwrite) {
  const std::string temp_path = fmt::format("{}/{}", target.folder, temp);
  const std::string target_path = fmt::format("{}/{}", target.folder, target.file);
  const auto copied = co_await state.ximss->file_copy(temp_path, target_path, overwrite);
  if (!copied) {
    OVARO_LOG_IN(storage_failure_level(copied.error()), kTarget, req.span,
                 fmt::format("{} fileCopy: {}", op, ximss_error_text(copied.error())));
    co_return status_response(500);
  }
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, fmt::format("{} committed", op),
               log::display("temp", temp_path), log::display(target_field, target_path));
  co_return http::json_response(200, nlohmann::json{{"name", target.file}, {"ok", true}});
}

// Steps 04 to 07 of the editing route: the folder remembered for the sweeper, then the file
// copied to `temp_path`; when the folder holds as many files as the mail server allows, it is swept
// and the copy tried once more. 0 when the copy is made, else the status to answer.
asio::awaitable<unsigned> make_temp_copy(const AppState& state, const http::Request& req,
                                         std::string_view trace_id, const FolderPath& target,
                                         const std::string& temp_path) {
  trace_step(req, trace_id, "edit_in: 04-before-remember");
  co_await state.tracked_folders->remember_folder(target.folder);
  trace_step(req, trace_id, "edit_in: 05-after-remember");

  auto copied = co_await state.ximss->file_copy(target.file_path, temp_path, false);
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "edit_in: 06-after-file-copy",
               log::display("trace_id", trace_id), log::num("is_err", !copied.has_value()));
  if (!copied && is_file_count_cap(copied.error())) {
    // Stale copies may be what fills the folder: sweep it now, whether or not the background
    // sweeper runs, and try once more.
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span,
                 "edit_in: CGP file-count cap hit, running inline sweep + retrying",
                 log::display("folder", target.folder));
    const auto swept =
        co_await sweep_folder(*state.ximss, target.folder, state.config->sweeper.max_age_seconds);
    if (swept) {
      OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "edit_in: inline sweep done",
                   log::display("folder", target.folder), log::num("removed", *swept));
    } else {
      OVARO_LOG_IN(storage_failure_level(swept.error()), kTarget, req.span, "edit_in: inline sweep failed",
                   log::display("folder", target.folder),
                   log::display("err", ximss_error_text(swept.error())));
    }
    copied = co_await state.ximss->file_copy(target.file_path, temp_path, false);
  }
  if (!copied) {
    OVARO_LOG_IN(storage_failure_level(copied.error()), kTarget, req.span,
                 fmt::format("edit_in: failed to create temp copy: {}", ximss_error_text(copied.error())));
    co_return is_file_count_cap(copied.error()) ? 503u : 500u;
  }
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "edit-in temp copy created",
               log::display("temp", temp_path));
  trace_step(req, trace_id, "edit_in: 07-copy-ok");
  co_return 0u;
}

}  // namespace

std::string temp_copy_name(std::uint64_t nanos, std::string_view file) {
  return fmt::format("{}{}-{}", kTempCopyPrefix, nanos, file);
}

std::optional<std::string_view> session_copy_original(std::string_view name) {
  if (!name.starts_with(kTempCopyPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(kTempCopyPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos ||
      !std::ranges::all_of(rest.substr(0, dash), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view original = rest.substr(dash + 1);
  if (!is_plain_name(original)) {
    return std::nullopt;
  }
  return original;
}

bool is_temp_name(const std::optional<std::string>& name) {
  return name && name->starts_with(kTempCopyPrefix) && is_plain_name(*name);
}

bool is_file_count_cap(const XimssError& error) {
  return error.kind == XimssError::Kind::ServerReported && error.code == "500" &&
         util::to_lower_full(error.reported).find("too many files") != std::string::npos;
}

bool within_rate_windows(const AppState& state, const http::Request& req) {
  return state.rate_limiter->rate_check(client_ip(req.peer, req.headers)).has_value();
}

asio::awaitable<std::expected<bool, unsigned>> folder_item_present(const AppState& state,
                                                                   const http::Request& req,
                                                                   const std::string& path,
                                                                   std::string_view what) {
  auto attrs = co_await state.ximss->file_attr_read(path);
  if (attrs) {
    co_return true;
  }
  if (attrs.error().kind == XimssError::Kind::ServerReported) {
    co_return false;
  }
  co_return std::unexpected(read_failure_status(kTarget, req.span, what, attrs.error()));
}

asio::awaitable<std::expected<bool, unsigned>> save_target_present(const AppState& state,
                                                                   const http::Request& req,
                                                                   const std::string& path,
                                                                   std::string_view what) {
  const auto there = co_await folder_item_present(state, req, path, what);
  if (there && !*there && !within_rate_windows(state, req)) {
    co_return std::unexpected(429u);
  }
  co_return there;
}

asio::awaitable<http::Response> edit_in(const AppState& state, http::Request& req, std::string path) {
  const std::string trace_id = fmt::format("edit-in-{}", unix_nanos_now());
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "edit_in: 01-enter", log::display("trace_id", trace_id),
               log::display("raw_path", mask_link_key(req.method, "/edit-in/", path)));
  // Every opening copies the whole file: the client's rate windows bound how often.
  if (!within_rate_windows(state, req)) {
    co_return status_response(429);
  }

  // The folder is remembered for the sweeper under the one spelling that names it.
  auto target = resolve_folder_path("edit-in", path, false);
  if (!target || !is_trackable_folder(target->folder)) {
    co_return status_response(400);
  }
  trace_step(req, trace_id, "edit_in: 02-parsed");
  if (co_await check_folder_upload(state, *target) != 0) {
    co_return status_response(404);
  }
  trace_step(req, trace_id, "edit_in: 03-validated");

  const Config& config = *state.config;
  const std::string_view editor = without_trailing_slashes(config.server.vadodazor_url);
  const std::string policy = editor_page_policy(editor);
  if (!http::header_value_safe(policy)) {
    OVARO_LOG_IN(log::Level::Warn, kTarget, req.span,
                 "edit_in: server.vadodazor_url holds characters that a header cannot carry");
    co_return status_response(500);
  }

  const std::string temp_name = temp_copy_name(util::unique_unix_nanos(), target->file);
  const std::string temp_path = fmt::format("{}/{}", target->folder, temp_name);
  // A link preview or a checker that asks for the head only gets the page's status and headers;
  // nothing is copied or remembered for it.
  if (req.method != "HEAD") {
    if (const unsigned failed = co_await make_temp_copy(state, req, trace_id, *target, temp_path)) {
      co_return status_response(failed);
    }
  }

  const std::string share_path = share_link_path(target->user_domain, target->resource_path, target->key);
  const std::string folder_enc = encode_path_unreserved(target->resource_path);
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "edit_in: 08-folder-enc-built",
               log::display("trace_id", trace_id), log::num("folder_enc_len", folder_enc.size()));

  const std::string_view base = config.server.external_origin();
  const std::string enc_copy = encode_component(temp_name);
  const std::string wopi_src =
      fmt::format("{}{}wopi-in/{}{}/files/0", base, kPublicPrefix, share_path, enc_copy);
  const std::string editor_url = editor_address(editor, wopi_src, std::nullopt);
  const std::string folder_url = fmt::format("{}{}upload/{}", base, kPublicPrefix, share_path);
  const std::string save_url =
      fmt::format("{}save-in/{}{}", kPublicPrefix, share_path, encode_component(target->file));
  const std::string save_as_base = fmt::format("{}save-as-in/{}", kPublicPrefix, share_path);
  const std::string cleanup_url = fmt::format("{}cleanup-in/{}{}", kPublicPrefix, share_path, enc_copy);
  trace_step(req, trace_id, "edit_in: 09-before-render");

  static const pages::Template kPage(pages::edit_folder);
  std::string page = kPage.render({
      pages::text("file_name", target->file),
      pages::text("editor_url", editor_url),
      pages::text("access_token", target->key),
      constant("folder_url", folder_url),
      constant("cleanup_url", cleanup_url),
      constant("save_url", save_url),
      constant("save_as_base", save_as_base),
      constant("temp_name", temp_name),
      constant("vadodazor_origin", editor_url),
      constant("current_file", target->file),
      pages::html("editor_save_script", std::string(pages::editor_save_script)),
  });
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "edit_in: 10-after-render",
               log::display("trace_id", trace_id), log::num("html_bytes", page.size()));
  auto response = http::html_response(
      200, std::move(page), {.cache_control = http::kNoStoreRevalidate, .content_security_policy = policy});
  trace_step(req, trace_id, "edit_in: 11-response-built");
  co_return response;
}

asio::awaitable<http::Response> save_in(const AppState& state, http::Request& req, std::string path,
                                        TempQuery query) {
  const auto target = co_await session_file(state, "save-in", path, &query.temp);
  if (!target) {
    co_return status_response(target.error());
  }
  // Saving writes over the file that the session edits. A name a guest could not have made is
  // written only over a file that is there already, so the save cannot create a hidden, denylisted
  // or reserved name; a save to a name that is not there makes a file, which costs what an upload
  // costs.
  if (hidden_from_listing(target->file)) {
    co_return status_response(400);
  }
  const auto there = co_await save_target_present(
      state, req, fmt::format("{}/{}", target->folder, target->file), "save-in fileAttrRead");
  if (!there) {
    co_return status_response(there.error());
  }
  if (!*there && !guest_may_write_name(target->file, *state.config)) {
    co_return status_response(400);
  }
  co_return co_await commit_copy(state, req, "save-in", *target, *query.temp, "original", true);
}

asio::awaitable<http::Response> save_as_in(const AppState& state, http::Request& req, std::string path,
                                           TempQuery query) {
  const auto target = co_await session_file(state, "save-as-in", path, &query.temp);
  if (!target) {
    co_return status_response(target.error());
  }
  if (!guest_may_write_name(target->file, *state.config)) {
    co_return status_response(400);
  }
  // Every save as copy makes a file, and a taken name costs up to a hundred looks for a free one:
  // the client's rate windows bound both.
  if (!within_rate_windows(state, req)) {
    co_return status_response(429);
  }
  // Any failure to read the name counts as free: the copy does not overwrite, so a name that was
  // there after all ends in its refusal.
  if (co_await state.ximss->file_attr_read(fmt::format("{}/{}", target->folder, target->file))) {
    const std::string suggested = co_await unique_target_name(state, target->folder, target->file);
    co_return http::json_response(409, nlohmann::json{{"error", "exists"}, {"suggested", suggested}});
  }
  co_return co_await commit_copy(state, req, "save-as-in", *target, *query.temp, "new", false);
}

asio::awaitable<http::Response> cleanup_in(const AppState& state, http::Request& req, std::string path) {
  const auto target = co_await session_file(state, "cleanup-in", path, nullptr);
  if (!target) {
    co_return status_response(target.error());
  }
  // The page asks twice (its Close and its unload beacon); the second finds nothing, which is fine.
  const std::string temp_path = fmt::format("{}/{}", target->folder, target->file);
  (void)co_await state.ximss->file_remove(temp_path);
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "cleanup-in temp removed",
               log::display("temp", temp_path));
  co_return status_response(204);
}

asio::awaitable<http::Response> view_in(const AppState& state, http::Request& req, std::string path) {
  const auto target = resolve_folder_path("view-in", path, false);
  if (!target) {
    co_return status_response(400);
  }
  if (co_await check_folder_link(state, *target) != 0) {
    co_return status_response(404);
  }
  const Server& server = state.config->server;
  const std::string_view base = server.external_origin();
  const std::string share_path = share_link_path(target->user_domain, target->resource_path, target->key);
  const std::string enc_file = encode_component(target->file);
  const std::string wopi_src =
      fmt::format("{}{}wopi-in-ro/{}{}/files/0", base, kPublicPrefix, share_path, enc_file);
  const std::string editor_url = editor_address(server.vadodazor_url, wopi_src, base);
  const std::string extension = lowercase_extension(target->file);
  const std::string pdf_url =
      fmt::format("{}convert-in/{}{}?format=pdf", kPublicPrefix, share_path, enc_file);
  const std::string close_url = fmt::format("{}view/{}", kPublicPrefix, share_path);
  const EditorFramePage page{target->file, extension, wopi_src,  target->key,
                             editor_url,   pdf_url,   close_url, false};
  co_return http::html_response(200, render_editor_frame_page(page),
                                {.cache_control = http::kNoStoreRevalidate, .content_security_policy = {}});
}

}  // namespace ovaro::handlers
