// The WOPI host of a single file shared by link: CheckFileInfo and GetFile (GET "/wopi/*path") and
// PutFile (POST). Also the pieces that the folder WOPI routes share with it: the path reader, the
// access-token rule, the file-information record, and the streamed save of a request body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handlers/app_state.hpp"
#include "handlers/inputs.hpp"
#include "handlers/upload_area.hpp"
#include "http/message.hpp"

namespace ovaro::handlers {

// The shared file a "/wopi" path names.
struct WopiTarget {
  std::string ximss_path;   // "~{user_domain}/{resource path}"
  std::string user_domain;  // without its "~"
  std::string key;          // the link key of the path
  std::string file_name;    // the resource path after its last "/"
};

// Decodes the capture once more and parses "/wopi/{decoded}": a path that does not parse, names
// no file or holds a "." or ".." segment, "\" or a control character answers 400.
[[nodiscard]] std::expected<WopiTarget, unsigned> parse_wopi_path(std::string_view capture);

// The single-file routes' token rule: a missing token is refused; otherwise it must equal the
// path's key, compared in constant time for texts of one length.
[[nodiscard]] bool wopi_token_accepted(const std::optional<std::string>& access_token, std::string_view key);

// The CheckFileInfo reply: twelve keys in fixed order.
struct WopiFileInfo {
  std::string base_file_name;
  std::uint64_t size = 0;
  std::string version;   // first 8 bytes of the content's SHA-256, hexadecimal
  std::string owner_id;  // "cgp:{account}"
  std::string user_id;   // "{prefix}:{first 4 bytes of the key's SHA-256}"
  std::string user_friendly_name = "External guest";
  bool user_can_write = true;  // also where saves are refused: the editor still offers save-as
  bool user_can_not_write_relative = true;
  bool disable_copy = false;
  bool disable_print = false;
  bool supports_update = false;
  bool supports_locks = false;

  // Fills `size`, `version`, `owner_id` and `user_id` from the content, the account, the user-id
  // prefix ("guest") and the link key.
  WopiFileInfo(std::string base_file_name, std::string_view content, std::string_view user_domain,
               std::string_view user_id_prefix, std::string_view key);

  // The twelve keys in their order, to which the folder routes add theirs.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// ---- saving a request body over a stored file ----

// 200 {"LastModifiedTime":"…"}: now, as RFC 3339 with "+00:00".
[[nodiscard]] http::Response last_modified_response();

// What a failed save logs, under which target.
struct SaveLog {
  std::string_view target;
  std::string_view upload_failed;  // "wopi PutFile upload_stream"
  std::string_view store_failed;   // "wopi PutFile fileStore"
};

// Streams the request body (its Content-Length as the size hint, the save limit enforced while it
// flows) into the upload area under `upload_id` with `file_name` on its part, stores it over
// `storage_path` and releases the area: exactly one clear_uploaded on every outcome. 0 when saved;
// 413 when the body passed the limit; 500 for any other failure, after a WARN line. Await in the
// same expression.
boost::asio::awaitable<unsigned> save_body_over(const AppState& state, http::Request& req,
                                                const std::string& upload_id, const std::string& file_name,
                                                const std::string& storage_path, SaveLog texts);

// ---- the handlers ----

// GET "/wopi/*path": CheckFileInfo, or GetFile when the capture ends with "/contents".
boost::asio::awaitable<http::Response> wopi_get(const AppState& state, http::Request& req, std::string path,
                                                AccessTokenQuery query);

// POST "/wopi/*path": PutFile of ".../contents"; every other POST answers 405.
boost::asio::awaitable<http::Response> wopi_put_file(const AppState& state, http::Request& req,
                                                     std::string path, AccessTokenQuery query);

}  // namespace ovaro::handlers
