/*
 * Splits a share-link path into operation, account, shared item, link key and remainder, and turns
 * a parsed path back into a storage path or an error into short text. parse_path slices views of
 * the input from left to right: it skips the leading slashes, cuts off the operation, checks the
 * account segment, then splits what follows at its last "/pwd/".
 */
#include "url_parse.hpp"

#include <fmt/format.h>

namespace ovaro {

// With user_domain "u@d" and resource_path "docs/a.txt" this gives "~u@d/docs/a.txt"; an empty
// resource gives "~u@d" with no trailing slash.
std::string ParsedPath::ximss_path() const {
  if (resource_path.empty()) {
    return fmt::format("~{}", user_domain);
  }
  return fmt::format("~{}/{}", user_domain, resource_path);
}

std::string_view url_error_text(UrlParseError error) {
  switch (error) {
    case UrlParseError::PathTooShort:
      return "path too short";
    case UrlParseError::MissingOperation:
      return "missing operation prefix";
    case UrlParseError::ExpectedUserDomain:
      return "expected ~user@domain segment";
    case UrlParseError::MissingPwdDelimiter:
      return "missing pwd/<key> delimiter";
  }
  // Reached only for a value outside the four enumerators.
  return "path too short";
}

std::expected<ParsedPath, UrlParseError> parse_path(std::string_view path) {
  const std::size_t start = path.find_first_not_of('/');
  // An empty path or one made only of "/" has no operation at all.
  if (start == std::string_view::npos) {
    return std::unexpected(UrlParseError::PathTooShort);
  }
  const std::string_view rest = path.substr(start);
  const std::size_t op_end = rest.find('/');
  // A lone segment such as "/op" has no account after it.
  if (op_end == std::string_view::npos) {
    return std::unexpected(UrlParseError::PathTooShort);
  }
  const std::string_view op = rest.substr(0, op_end);
  const std::string_view tail = rest.substr(op_end + 1);

  const std::size_t account_end = tail.find('/');
  const std::string_view account = tail.substr(0, account_end);
  // The "@" must come after the "~", so "~ud" is refused.
  if (!account.starts_with('~') || account.find('@', 1) == std::string_view::npos) {
    return std::unexpected(UrlParseError::ExpectedUserDomain);
  }
  const std::string_view item =
      account_end == std::string_view::npos ? std::string_view{} : tail.substr(account_end + 1);

  std::string_view resource_path;
  std::string_view key_text;
  // For item "docs/a.txt/pwd/K1/edit" the delimiter is at 10, so resource_path is "docs/a.txt" and
  // key_text, after the 5 bytes of "/pwd/", is "K1/edit".
  const std::size_t delimiter = item.rfind("/pwd/");
  if (delimiter != std::string_view::npos && delimiter > 0) {
    resource_path = item.substr(0, delimiter);
    key_text = item.substr(delimiter + 5);
  } else if (delimiter == 0 || item.starts_with("pwd/")) {
    // An item text of "/pwd/..." keeps its leading "/" in the key text: the key is then empty.
    key_text = item.substr(4);
  } else {
    // This also covers an empty item, when nothing follows the account segment.
    return std::unexpected(UrlParseError::MissingPwdDelimiter);
  }

  const std::size_t key_end = key_text.find('/');
  ParsedPath parsed;
  parsed.op = op;
  parsed.user_domain = account.substr(1);
  parsed.resource_path = resource_path;
  // The key ends at the first "/" of key_text, so "K1/edit" gives key "K1" and remainder "edit".
  parsed.key = key_text.substr(0, key_end);
  if (key_end != std::string_view::npos) {
    parsed.remainder = key_text.substr(key_end + 1);
  }
  return parsed;
}

}  // namespace ovaro
