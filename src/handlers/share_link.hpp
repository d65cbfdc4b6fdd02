// The first step of every share-link route: the capture decoded a second time, the route's own
// prefix put in front, the path grammar applied, and paths refused that could reach outside the
// shared item once they become storage paths. No storage call happens before this has passed.
// Here too: the file name that a route reads after the key, and so what a log line may show of
// the path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/mask.hpp"
#include "url_parse.hpp"

namespace ovaro::handlers {

// Why a share-link path was refused; every route family answers 400, each in its own form.
struct ShareLinkRefusal {
  // Set when the grammar refused the path; absent when the path parsed but names a hostile
  // account or resource path.
  std::optional<UrlParseError> parse_error;
  // The text that was parsed (prefix and twice-decoded capture), for a log line through
  // `mask_link_key`.
  std::string path;
};

// Decodes `capture` (the route's `*path`, decoded once by the route table) once more, puts
// `prefix` ("/poll/") in front and parses it with `parse_path`. A path whose account or resource
// path holds a "." or ".." segment, a "\", a control character or U+FFFE or U+FFFF is refused as
// well: such text would change which stored item a storage path names.
[[nodiscard]] std::expected<ParsedPath, ShareLinkRefusal> read_share_link(std::string_view prefix,
                                                                          std::string_view capture);

// True when `path` is safe to join into a storage path: no "." or ".." segment, no "\", no
// control character (C0, DEL or C1) and no U+FFFE or U+FFFF. Empty segments are allowed.
[[nodiscard]] bool is_safe_storage_path(std::string_view path);

// True when `text` holds a C0 control, DEL or a C1 control (U+0080-U+009F as UTF-8): such a
// character could end a line or a command where the text is sent on.
[[nodiscard]] bool has_control_character(std::string_view text);

// True when `name` can name one item inside a folder: not empty, not "." or "..", and without
// "/", "\", a control character, U+FFFE or U+FFFF.
[[nodiscard]] bool is_plain_name(std::string_view name);

// A file name that a route reads after the key of a share link, and what follows it there.
struct NameAfterKey {
  std::string_view name;
  std::string_view after;  // "/files/..." of the folder WOPI routes, the "/" after an album image
};

// The file name that a folder route reads in `link` (views into its remainder): the remainder
// without its leading "/"; with `with_files`, only the part before its first "/files/". None when
// the link names no folder (an empty resource path), when `with_files` finds no "/files/", or
// when the name is not plain.
[[nodiscard]] std::optional<NameAfterKey> folder_file_name(const ParsedPath& link, bool with_files);

// The image name that the album image route reads in a remainder: without its trailing "/"; none
// when it is empty or holds a "/" or "..".
[[nodiscard]] std::optional<std::string_view> album_image_name(std::string_view remainder);

// True when `capture`, the rest of a request path behind the route `prefix` decoded once as the
// route table decodes it, is a share link that `read_share_link` accepts and whose key passes
// `is_safe_storage_path` too: a key "." or ".." is what a copy of a link holds that gained a dot
// segment in front of its real key.
[[nodiscard]] bool is_share_link(std::string_view prefix, std::string_view capture);

// How a log line may show the path of a request by `method` ("HEAD" is read as "GET") to the
// route `prefix` with `capture` (decoded once, as the route table hands it): as a share link when
// `is_share_link` says so, and then with the one file name that the route reads after the key
// where it reads one as a plain name. Those are the folder routes (the WOPI ones without their
// "/files/..."), the upload's PUT and the album's images; every other route reads nothing there
// that a log line may show. The request span and the handlers' own lines both read paths here.
[[nodiscard]] http::PathReading read_for_log(std::string_view method, std::string_view prefix,
                                             std::string_view capture);

// The capture of a request to the route `prefix` for a log line, masked as the request span masks
// its path (`http::mask_path` by `read_for_log`).
[[nodiscard]] std::string mask_link_key(std::string_view method, std::string_view prefix,
                                        std::string_view capture);

// The path of a refused share link for a log line: as any target that is no share link, with
// everything after its first "pwd" hidden.
[[nodiscard]] std::string mask_link_key(const ShareLinkRefusal& refusal);

}  // namespace ovaro::handlers
