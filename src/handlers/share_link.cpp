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

}  // namespace

bool has_control_character(std::string_view text) {
  return util::has_control(text);
}

bool is_safe_storage_path(std::string_view path) {
  if (has_unsafe_character(path)) {
    return false;
  }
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
  std::string path = fmt::format("{}{}", prefix, percent_decode(capture));
  auto parsed = parse_path(path);
  if (!parsed) {
    return std::unexpected(ShareLinkRefusal{parsed.error(), std::move(path)});
  }
  if (!is_safe_storage_path(parsed->user_domain) || !is_safe_storage_path(parsed->resource_path)) {
    return std::unexpected(ShareLinkRefusal{std::nullopt, std::move(path)});
  }
  return std::move(*parsed);
}

bool is_share_link(std::string_view prefix, std::string_view capture) {
  const auto link = read_share_link(prefix, capture);
  return link && is_safe_storage_path(link->key);
}

std::string mask_link_key(std::string_view prefix, std::string_view capture) {
  return http::mask_path(capture,
                         is_share_link(prefix, capture) ? http::PathKind::ShareLink : http::PathKind::Other);
}

std::string mask_link_key(const ShareLinkRefusal& refusal) {
  return http::mask_path(refusal.path, http::PathKind::Other);
}

}  // namespace ovaro::handlers
