/*
 * Decides whether a request path is a share link and prepares it for logging. It accepts the link
 * only when its decoded user domain, resource path and key hold no backslash, control or
 * XML-forbidden character and no "." or ".." segment. read_share_link joins the route prefix with
 * the percent-decoded capture and parses it; is_share_link and read_for_log both start from it.
 * read_for_log then looks up the route by prefix and method in kNamedRoutes and picks out the file
 * name after the key. It keeps that name only when it is a plain name that neither holds the key
 * nor may hold a link, and mask_link_key hands the resulting reading to http::mask_path.
 */
#include "handlers/share_link.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "escape.hpp"
#include "http/mask.hpp"
#include "util/utf8.hpp"

namespace ovaro::handlers {

namespace {

// A noncharacter (U+FFFE, U+FFFF) cannot reach the mail server in a document: refused here, it
// can neither be sent in another spelling nor name an item that its stand-in names.
bool has_unsafe_character(std::string_view text) {
  return text.find('\\') != std::string_view::npos || has_control_character(text) ||
         util::has_xml_forbidden(text);
}

// Returns the text after its leading slashes; a text made only of slashes gives an empty view, as
// does an empty text.
std::string_view without_leading_slashes(std::string_view text) {
  const std::size_t start = text.find_first_not_of('/');
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// What the routes that read a file name after the key take for it. Any route not listed here
// reads nothing there that a log line may show.
enum class RouteName { FolderFile, FolderWopiFile, UploadFile, AlbumImage };

struct NamedRoute {
  std::string_view prefix;
  std::string_view method;
  RouteName name;
};

// Entries match on both prefix and method, so "/wopi-in/" needs one entry per method; read_for_log
// looks up HEAD as GET.
constexpr NamedRoute kNamedRoutes[] = {
    {"/edit-in/", "GET", RouteName::FolderFile},        {"/view-in/", "GET", RouteName::FolderFile},
    {"/convert-in/", "GET", RouteName::FolderFile},     {"/cleanup-in/", "POST", RouteName::FolderFile},
    {"/save-in/", "POST", RouteName::FolderFile},       {"/save-as-in/", "POST", RouteName::FolderFile},
    {"/wopi-in/", "GET", RouteName::FolderWopiFile},    {"/wopi-in/", "POST", RouteName::FolderWopiFile},
    {"/wopi-in-ro/", "GET", RouteName::FolderWopiFile}, {"/upload/", "PUT", RouteName::UploadFile},
    {"/album-img/", "GET", RouteName::AlbumImage},
};

}  // namespace

bool has_control_character(std::string_view text) {
  return util::has_control(text);
}

bool is_safe_storage_path(std::string_view path) {
  if (has_unsafe_character(path)) {
    return false;
  }
  // Splits on '/' and rejects only segments that are exactly "." or "..": "a/../b" fails at its
  // second segment, while empty segments as in "a//b" and the empty path pass. When no slash is
  // left, the count given to substr runs past the end and takes the rest.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_unsafe_character(name);
}

std::expected<ParsedPath, ShareLinkRefusal> read_share_link(std::string_view prefix,
                                                            std::string_view capture) {
  // The path is rebuilt from the decoded capture so a refusal can carry it for masking.
  std::string path = fmt::format("{}{}", prefix, percent_decode(capture));
  auto parsed = parse_path(path);
  if (!parsed) {
    return std::unexpected(ShareLinkRefusal{parsed.error(), std::move(path)});
  }
  if (!is_safe_storage_path(parsed->user_domain) || !is_safe_storage_path(parsed->resource_path)) {
    // No parse error here: parsing succeeded, but the user domain or resource path was unsafe.
    return std::unexpected(ShareLinkRefusal{std::nullopt, std::move(path)});
  }
  return std::move(*parsed);
}

std::optional<NameAfterKey> folder_file_name(const ParsedPath& link, bool with_files) {
  if (link.resource_path.empty()) {
    return std::nullopt;
  }
  const std::string_view remainder = without_leading_slashes(link.remainder);
  NameAfterKey found{remainder, {}};
  if (with_files) {
    // With files, the name is what comes before the first "/files/", and the after part starts at
    // that slash. For example, remainder "/doc.odt/files/x" gives name "doc.odt" and after
    // "/files/x". Without files, the whole remainder is the name, so any inner slash refuses it.
    const std::size_t files = remainder.find("/files/");
    if (files == std::string_view::npos) {
      return std::nullopt;
    }
    found = {remainder.substr(0, files), remainder.substr(files)};
  }
  if (!is_plain_name(found.name)) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::string_view> album_image_name(std::string_view remainder) {
  // Trailing slashes are dropped first, so "img.png//" gives "img.png".
  while (remainder.ends_with('/')) {
    remainder.remove_suffix(1);
  }
  if (remainder.empty() || remainder.find('/') != std::string_view::npos ||
      remainder.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return remainder;
}

bool is_share_link(std::string_view prefix, std::string_view capture) {
  const auto link = read_share_link(prefix, capture);
  return link && is_safe_storage_path(link->key);
}

http::PathReading read_for_log(std::string_view method, std::string_view prefix, std::string_view capture) {
  const auto link = read_share_link(prefix, capture);
  // A refused link, or one with an unsafe key, gives an empty reading rather than a share-link
  // one.
  if (!link || !is_safe_storage_path(link->key)) {
    return {};
  }
  http::PathReading reading;
  reading.kind = http::PathKind::ShareLink;
  const auto route = std::ranges::find_if(kNamedRoutes, [&](const NamedRoute& r) {
    return r.prefix == prefix && r.method == (method == "HEAD" ? std::string_view("GET") : method);
  });
  // Routes missing from the table still log as share links, only without a file name.
  if (route == std::ranges::end(kNamedRoutes)) {
    return reading;
  }
  std::optional<NameAfterKey> name;
  switch (route->name) {
    case RouteName::FolderFile:
      name = folder_file_name(*link, false);
      break;
    case RouteName::FolderWopiFile:
      name = folder_file_name(*link, true);
      break;
    case RouteName::UploadFile:
      // The upload stores under the whole remainder; its own checks refuse more names than these.
      name = NameAfterKey{link->remainder, {}};
      break;
    case RouteName::AlbumImage:
      if (const auto image = album_image_name(link->remainder)) {
        const std::string_view remainder = link->remainder;
        // The part after the name is the trailing slashes album_image_name dropped: "//" for
        // "img.png//".
        name = NameAfterKey{*image, remainder.substr(image->size())};
      }
      break;
  }
  // A name that holds the key, or a "pwd" (a copy of a link pasted behind this one), is not shown.
  const bool names_a_key =
      name && ((!link->key.empty() && name->name.find(link->key) != std::string_view::npos) ||
               http::may_hold_a_link(name->name));
  if (name && is_plain_name(name->name) && !names_a_key) {
    reading.file_name = name->name;
    // Only the length of the part after the name is kept: for "/files/x" it is 8.
    reading.after_file_name = name->after.size();
  }
  return reading;
}

std::string mask_link_key(std::string_view method, std::string_view prefix, std::string_view capture) {
  return http::mask_path(capture, read_for_log(method, prefix, capture));
}

std::string mask_link_key(const ShareLinkRefusal& refusal) {
  // The refusal carries the prefix plus the decoded capture, not the raw capture, and gets an
  // empty reading because no parsed key or file name exists for it.
  return http::mask_path(refusal.path, {});
}

}  // namespace ovaro::handlers
