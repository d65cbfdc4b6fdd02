// The WOPI host of files inside shared folders: GET "/wopi-in/*path" (an editing session's file,
// behind the folder's upload switch), GET "/wopi-in-ro/*path" (the read-only editor, behind the
// folder's link) and POST "/wopi-in/*path" (PutFile and PutRelativeFile).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handlers/app_state.hpp"
#include "handlers/folder_path.hpp"
#include "handlers/inputs.hpp"
#include "handlers/wopi.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// The CheckFileInfo reply of both folder routes: the twelve keys of `WopiFileInfo`, then six more.
struct FolderWopiFileInfo {
  WopiFileInfo base;
  std::string post_message_origin;  // `server.external_base` without its trailing "/"
  bool enable_insert_remote_image = false;
  std::string hide_user_list = "true";  // a string, not a boolean, as the editor reads it
  bool enable_owner_termination = true;
  bool user_can_rename = false;
  bool supports_rename = false;

  // The reply of `target` with `content`: `editing` for "/wopi-in" (saves, save-as and renames
  // offered, "guest-folder" ids), otherwise that of "/wopi-in-ro" ("guest-folder-ro").
  FolderWopiFileInfo(const FolderPath& target, std::string_view content, bool editing, std::string origin);

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// 200, "application/json", the eighteen keys in their order.
[[nodiscard]] http::Response folder_file_info_response(const FolderWopiFileInfo& info);

// The folder routes' token rule: a missing token counts as the empty text; it must equal the
// path's key, compared in constant time for texts of one length.
[[nodiscard]] bool folder_token_accepted(const std::optional<std::string>& access_token,
                                         std::string_view key);

// The name PutRelativeFile stores under, before the file-name rules judge it: the relative target
// when given; else `file` itself without a suggestion; a suggestion beginning with "." replaces
// the extension of `file` (report.docx and ".pdf" give report.pdf; a name without "." keeps it
// whole, one whose only "." leads gives the suggestion alone); any other suggestion is the name.
[[nodiscard]] std::string relative_target_name(std::string_view file, std::string_view suggested,
                                               std::string_view relative);

boost::asio::awaitable<http::Response> wopi_in_get(const AppState& state, http::Request& req,
                                                   std::string path, AccessTokenQuery query);
boost::asio::awaitable<http::Response> wopi_in_ro_get(const AppState& state, http::Request& req,
                                                      std::string path, AccessTokenQuery query);
boost::asio::awaitable<http::Response> wopi_in_put(const AppState& state, http::Request& req,
                                                   std::string path, AccessTokenQuery query);

}  // namespace ovaro::handlers
