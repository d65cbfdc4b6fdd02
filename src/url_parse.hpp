// The one grammar of share-link paths: operation, "~" and the owner's account, the shared item,
// "pwd/" and the link key, then an optional remainder. Nothing here decodes or judges the
// texts; routes decode before and check access after.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ovaro {

struct ParsedPath {
  std::string op;             // first segment, never empty
  std::string user_domain;    // account segment without its "~"; holds an "@"
  std::string resource_path;  // between the account segment and the last "/pwd/"; may be empty
  std::string key;            // link key; may be empty
  std::string remainder;      // after the key's "/"; may be empty, may hold "/"

  // The storage path of the shared item: "~account/resource" or "~account" for the account root.
  [[nodiscard]] std::string ximss_path() const;

  bool operator==(const ParsedPath&) const = default;
};

enum class UrlParseError { PathTooShort, MissingOperation, ExpectedUserDomain, MissingPwdDelimiter };

[[nodiscard]] std::string_view url_error_text(UrlParseError error);

// Splits a share-link path. Any number of leading "/" is skipped; the last "/pwd/" after the
// account segment ends the resource path, so a "/pwd/" inside the remainder moves the split
// there. No percent-decoding, no length or character checks, ".." is not refused.
// `MissingOperation` is never produced: a non-empty text always has an operation segment.
[[nodiscard]] std::expected<ParsedPath, UrlParseError> parse_path(std::string_view path);

}  // namespace ovaro
