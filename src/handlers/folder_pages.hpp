// What the drop-folder page and the folder and file view share: the size and time texts of a
// listing, file icons and extensions, and the addresses of stored files in the mail server's own
// web interface, which serves the downloads itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "escape.hpp"
#include "handlers/app_state.hpp"
#include "log/log.hpp"
#include "policy.hpp"
#include "url_parse.hpp"

namespace ovaro::handlers {

// The first steps of both pages: the share-link path read behind `prefix` (400 when it does not
// parse or could reach outside the share) and the share opened for `access` (404 for attributes
// that cannot be read and for every refusal, an expired link included). The error is the status
// of the bare refusal. Only a failed attribute read is logged, under `target` as
// "{handler} fileAttrRead failed" (`missing_item_status`).
boost::asio::awaitable<std::expected<ParsedPath, unsigned>> open_share_page(
    const AppState& state, std::string_view prefix, std::string_view capture, ShareAccess access,
    std::string_view target, const log::Span* span, std::string_view handler);

// "1023 B", "12.5 KB", "1.0 MB", "1.00 GB": one decimal for KB and MB, two for GB, a value
// exactly halfway rounded to the even digit.
[[nodiscard]] std::string size_text(std::uint64_t bytes);

// "20240301T090705" as "2024-03-01 09:07"; any text that is 12 bytes or shorter, has no "T" as
// its ninth byte, or would be cut inside a character, unchanged.
[[nodiscard]] std::string ximss_time_text(std::string_view text);

// The icon of a file on the view page, by its extension.
[[nodiscard]] std::string_view file_icon(std::string_view extension);

// Office files that the drop-folder page offers for editing (rtf and csv among them) and that
// the view page opens in the browser (neither).
[[nodiscard]] bool upload_editable(std::string_view extension);
[[nodiscard]] bool view_editable(std::string_view extension);

// How the segments of a link are percent-encoded: the drop-folder page encodes by the unreserved
// rule (`encode_component`), the view page by the lighter `encode_segment`.
using ovaro::SegmentEncoder;

// The path split at every "/", each segment encoded with `encode_segment`, joined with "/" again;
// empty segments are kept.
[[nodiscard]] std::string encode_path_segments(std::string_view path);

// A folder path for a link: empty segments dropped, each segment encoded, joined with "/".
[[nodiscard]] std::string encode_folder_path(std::string_view path, SegmentEncoder encode);

// "~account/folder" of a link, or "~account" alone for a share of the account's root, whose
// empty folder segment would otherwise read as an empty link key in "~account//pwd/...".
// `encoded_folder` is already encoded; the account is written as it is.
[[nodiscard]] std::string account_and_folder(std::string_view account, std::string_view encoded_folder);

// The address of a stored file in the mail server's web interface. A path under "private/" is
// served only with the link key: "/~account/protected/{dirs/}pwd/{key}/{file}" ("/~account/
// protected/pwd/{key}/" for "private/" itself); any other path is "/~account/{path}" without the
// key, its empty segments kept. The account is written as it is; the key and every segment are
// encoded with `encode` (`encode_segment` unless a page says otherwise).
[[nodiscard]] std::string webuser_file_url(std::string_view account, std::string_view path,
                                           std::string_view key, SegmentEncoder encode);

}  // namespace ovaro::handlers
