#include "handlers/folder_wopi.hpp"

#include <utility>

#include <fmt/format.h>

#include "escape.hpp"
#include "filename.hpp"
#include "handlers/folder_edit.hpp"
#include "handlers/request_info.hpp"
#include "handlers/storage_failure.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "media_type.hpp"
#include "util/ascii.hpp"
#include "util/constant_time.hpp"
#include "ximss.hpp"

namespace ovaro::handlers {

namespace asio = boost::asio;
using http::status_response;

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper::handlers::folder_wopi";
constexpr std::string_view kPutFileLook = "wopi-in PutFile fileAttrRead";

// What tells the two read routes apart.
struct ReadRoute {
  std::string_view op;
  bool editing;  // "/wopi-in": upload gate, saves offered; "/wopi-in-ro": link gate, nothing saved
  std::string_view check_message;
  std::string_view get_message;
};

constexpr ReadRoute kEditRoute{"wopi-in", true, "wopi-in CheckFileInfo", "wopi-in GetFile"};
constexpr ReadRoute kReadOnlyRoute{"wopi-in-ro", false, "wopi-in-ro CheckFileInfo (edit UI, no server save)",
                                   "wopi-in-ro GetFile"};

asio::awaitable<http::Response> folder_wopi_read(const AppState& state, http::Request& req,
                                                 std::string_view path, const AccessTokenQuery& query,
                                                 const ReadRoute& route) {
  auto target = resolve_folder_path(route.op, path, true);
  if (!target) {
    co_return status_response(target.error());
  }
  if (!folder_token_accepted(query.access_token, target->key)) {
    co_return status_response(401);
  }
  unsigned refused = 0;
  if (route.editing) {
    refused = co_await check_folder_upload(state, *target);
  } else {
    refused = co_await check_folder_link(state, *target);
  }
  if (refused != 0) {
    co_return status_response(refused);
  }
  auto content = co_await state.ximss->read_file(target->file_path);
  if (!content) {
    co_return status_response(404);
  }
  if (target->rest.ends_with("/contents")) {
    OVARO_LOG_IN(log::Level::Info, kTarget, req.span, route.get_message,
                 log::display("file", target->file_path), log::num("bytes", content->size()));
    co_return http::attachment_response(200, media_type_for_name(target->file), std::move(*content),
                                        target->file);
  }
  const FolderWopiFileInfo info(*target, *content, route.editing,
                                std::string(state.config->server.external_origin()));
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, route.check_message,
               log::display("file", target->file_path));
  co_return folder_file_info_response(info);
}

// What PutFile may write under a temporary copy's name: 0, or the status of its refusal. The
// editor saves into the copy its page made, under whatever name the edited file has. The sweeper
// removes a copy that has not changed for its age limit although its page may still be open: the
// editor's next save then makes the copy afresh, but only of a file that is in the folder;
// otherwise hidden copies could be kept without end under any name. The folder is remembered for
// the sweeper, under the one spelling the editing route remembers it by, so that nothing written
// here outlives the age limit.
asio::awaitable<unsigned> session_copy_refusal(const AppState& state, const http::Request& req,
                                               const FolderPath& target, std::string_view original,
                                               bool copy_there) {
  if (!copy_there) {
    const auto original_there =
        co_await folder_item_present(state, req, fmt::format("{}/{}", target.folder, original), kPutFileLook);
    if (!original_there) {
      co_return original_there.error();
    }
    if (!*original_there) {
      co_return 400u;
    }
  }
  co_await state.tracked_folders->remember_folder(target.folder);
  co_return 0u;
}

// PutFile writes an editing session's temporary copy, or a name a guest could have uploaded.
asio::awaitable<http::Response> put_file(const AppState& state, http::Request& req,
                                         const FolderPath& target) {
  const bool session_copy = target.file.starts_with(kTempCopyPrefix);
  const auto original = session_copy_original(target.file);
  if (session_copy ? !original || !is_trackable_folder(target.folder)
                   : !guest_may_write_name(target.file, *state.config)) {
    co_return status_response(400);
  }
  if (declared_over_limit(state, req)) {
    co_return status_response(413);
  }
  // Writing over a file that is there (the editor's saves) costs nothing; a save that makes a file
  // passes the client's rate windows, as an upload and an opening for editing do, so that a folder
  // key cannot fill its folder without end.
  const auto there = co_await save_target_present(state, req, target.file_path, kPutFileLook);
  if (!there) {
    co_return status_response(there.error());
  }
  if (session_copy) {
    if (const unsigned refused = co_await session_copy_refusal(state, req, target, *original, *there)) {
      co_return status_response(refused);
    }
  }
  const std::string upload_id = make_upload_id("wopi-in");
  const SaveLog texts{kTarget, "wopi-in PutFile upload_stream", "wopi-in PutFile fileStore"};
  if (const unsigned refused =
          co_await save_body_over(state, req, upload_id, target.file, target.file_path, texts)) {
    co_return status_response(refused);
  }
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "wopi-in PutFile (temp)",
               log::display("file", target.file_path));
  co_return last_modified_response();
}

bool already_exists(const XimssError& error) {
  return error.kind == XimssError::Kind::ServerReported && error.reported == "file already exists";
}

// What a failed step of PutRelativeFile does: a WARN line, the upload area released, `status`.
asio::awaitable<http::Response> relative_failure(const http::Request& req, UploadArea& area,
                                                 std::string_view what, const XimssError& error,
                                                 unsigned status = 500) {
  warn_storage_failure(kTarget, req.span, what, error);
  co_await area.release();
  co_return status_response(status);
}

asio::awaitable<http::Response> put_relative_file(const AppState& state, http::Request& req,
                                                  const FolderPath& target) {
  const std::string_view suggested = header_text(req.headers, "x-wopi-suggestedtarget").value_or("");
  const std::string_view relative = header_text(req.headers, "x-wopi-relativetarget").value_or("");
  const bool overwrite =
      util::ascii_iequals(header_text(req.headers, "x-wopi-overwriterelativetarget").value_or(""), "true");
  const std::string name = relative_target_name(target.file, suggested, relative);
  if (!guest_may_write_name(name, *state.config)) {
    co_return status_response(400);
  }
  const std::string path = fmt::format("{}/{}", target.folder, name);
  if (declared_over_limit(state, req)) {
    co_return status_response(413);
  }
  // Save As makes a file, under its target or a free name beside it: the client's rate windows bound
  // how often. The one save that writes over a file (a taken target it may overwrite) is not told
  // apart: that would cost every Save As one more storage command.
  if (!within_rate_windows(state, req)) {
    co_return status_response(429);
  }
  const std::string upload_id = make_upload_id("wopi-in-rel");
  UploadArea area = co_await UploadArea::open(state, upload_id);
  auto uploaded = co_await state.ximss->upload_stream(declared_length(req.headers), upload_id, name,
                                                      *req.body, state.config->server.max_upload_bytes());
  if (!uploaded) {
    co_return co_await relative_failure(req, area, "PutRelativeFile upload_stream", uploaded.error(),
                                        upload_failure_status(uploaded.error()));
  }
  std::string stored_name = name;
  auto stored = co_await state.ximss->file_store(upload_id, path);
  if (!stored && !already_exists(stored.error())) {
    co_return co_await relative_failure(req, area, "PutRelativeFile store", stored.error());
  }
  if (!stored && overwrite) {
    auto replaced = co_await state.ximss->file_store_overwrite(upload_id, path);
    if (!replaced) {
      co_return co_await relative_failure(req, area, "PutRelativeFile overwrite", replaced.error());
    }
  } else if (!stored && !relative.empty()) {
    // The editor asked for this very name: it proposes another itself, from ours.
    co_await area.release();
    const std::string free_name = co_await unique_target_name(state, target.folder, name);
    co_return http::json_response(409, nlohmann::json{{"Name", free_name}});
  } else if (!stored) {
    stored_name = co_await unique_target_name(state, target.folder, name);
    const std::string free_path = fmt::format("{}/{}", target.folder, stored_name);
    auto stored_free = co_await state.ximss->file_store(upload_id, free_path);
    if (!stored_free) {
      co_return co_await relative_failure(req, area, "PutRelativeFile unique store", stored_free.error());
    }
  }
  co_await area.release();
  const std::string key = encode_component(target.key);
  const std::string url =
      fmt::format("{}/sys/roverod.wcgp/wopi-in/~{}/{}/pwd/{}/{}/files/0?access_token={}",
                  state.config->server.external_origin(), target.user_domain,
                  encode_path_unreserved(target.resource_path), key, encode_component(stored_name), key);
  OVARO_LOG_IN(log::Level::Info, kTarget, req.span, "wopi-in PutRelativeFile", log::display("file", path),
               log::display("original", target.file), log::display("new", stored_name));
  co_return http::json_response(200, nlohmann::json{{"Name", stored_name}, {"Url", url}});
}

}  // namespace

FolderWopiFileInfo::FolderWopiFileInfo(const FolderPath& target, std::string_view content, bool editing,
                                       std::string origin)
    : base(target.file, content, target.user_domain, editing ? "guest-folder" : "guest-folder-ro",
           target.key),
      post_message_origin(std::move(origin)),
      user_can_rename(editing),
      supports_rename(editing) {
  base.user_can_not_write_relative = !editing;
  base.supports_update = editing;
}

nlohmann::ordered_json FolderWopiFileInfo::to_json() const {
  nlohmann::ordered_json j = base.to_json();
  j["PostMessageOrigin"] = post_message_origin;
  j["EnableInsertRemoteImage"] = enable_insert_remote_image;
  j["HideUserList"] = hide_user_list;
  j["EnableOwnerTermination"] = enable_owner_termination;
  j["UserCanRename"] = user_can_rename;
  j["SupportsRename"] = supports_rename;
  return j;
}

http::Response folder_file_info_response(const FolderWopiFileInfo& info) {
  return http::json_response(200, info.to_json());
}

bool folder_token_accepted(const std::optional<std::string>& access_token, std::string_view key) {
  return util::constant_time_equal(access_token ? std::string_view(*access_token) : std::string_view{}, key);
}

std::string relative_target_name(std::string_view file, std::string_view suggested,
                                 std::string_view relative) {
  if (!relative.empty()) {
    return std::string(relative);
  }
  if (suggested.empty()) {
    return std::string(file);
  }
  if (!suggested.starts_with('.')) {
    return std::string(suggested);
  }
  const std::size_t dot = file.rfind('.');
  if (dot == 0) {
    return std::string(suggested);
  }
  return fmt::format("{}{}", file.substr(0, dot), suggested);
}

asio::awaitable<http::Response> wopi_in_get(const AppState& state, http::Request& req, std::string path,
                                            AccessTokenQuery query) {
  co_return co_await folder_wopi_read(state, req, path, query, kEditRoute);
}

asio::awaitable<http::Response> wopi_in_ro_get(const AppState& state, http::Request& req, std::string path,
                                               AccessTokenQuery query) {
  co_return co_await folder_wopi_read(state, req, path, query, kReadOnlyRoute);
}

asio::awaitable<http::Response> wopi_in_put(const AppState& state, http::Request& req, std::string path,
                                            AccessTokenQuery query) {
  auto target = resolve_folder_path("wopi-in", path, true);
  if (!target) {
    co_return status_response(target.error());
  }
  if (!folder_token_accepted(query.access_token, target->key)) {
    co_return status_response(401);
  }
  if (const unsigned refused = co_await check_folder_upload(state, *target)) {
    co_return status_response(refused);
  }
  const auto override_text = header_text(req.headers, "x-wopi-override");
  if (target->rest == "files/0" && override_text == "PUT_RELATIVE") {
    co_return co_await put_relative_file(state, req, *target);
  }
  if (target->rest.ends_with("/contents")) {
    co_return co_await put_file(state, req, *target);
  }
  co_return status_response(405);
}

}  // namespace ovaro::handlers
