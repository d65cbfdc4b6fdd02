#include "handlers/share_link.hpp"

#include <fmt/format.h>

#include "escape.hpp"
#include "util/utf8.hpp"

namespace ovaro::handlers {

namespace {

bool has_control_or_backslash(std::string_view text) {
  return text.find('\\') != std::string_view::npos || has_control_character(text);
}

}  // namespace

bool has_control_character(std::string_view text) {
  return util::has_control(text);
}

bool is_safe_storage_path(std::string_view path) {
  if (has_control_or_backslash(path)) {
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
         !has_control_or_backslash(name);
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

std::string mask_link_key(std::string_view path) {
  constexpr std::string_view kDelimiter = "/pwd/";
  const std::size_t at = path.rfind(kDelimiter);
  if (at == std::string_view::npos) {
    return std::string(path);
  }
  const std::size_t key_start = at + kDelimiter.size();
  const std::size_t key_end = path.find('/', key_start);
  std::string out(path.substr(0, key_start));
  out += "***";
  if (key_end != std::string_view::npos) {
    out += path.substr(key_end);
  }
  return out;
}

}  // namespace ovaro::handlers
