// Masking of secrets in request targets before they reach a log line: the link key and the values
// of the query parameters whose names hold `access_token`, `sig` or `pwd`, whatever the spelling.
// A target that the readers refuse may still be a mangled copy of a real link, so such a target
// is masked more widely than a share link that they accept.
#pragma once

#include <string>
#include <string_view>

namespace ovaro::http {

// How the readers take the path of a target.
enum class PathKind {
  // A share link that its route's readers accept: its link key (the first non-empty segment after
  // a "pwd" segment) is hidden, and what follows the key, the file name, stays as received.
  ShareLink,
  // Anything else: everything after the first "pwd" is hidden, in any letter case and whatever
  // decoding finds it ("pwd%20/KEY", "pwd?/KEY", "%C1%B0wd/KEY", "x%23pwd/KEY", "pwd\KEY").
  Other,
};

// True for a decoded path segment that a link key follows: "pwd" in any letter case, also with
// matrix parameters ("pwd;x").
[[nodiscard]] bool is_link_key_delimiter(std::string_view segment);

// The path with its secrets replaced by "***" by the rule of `kind`, everything else as given;
// also for a capture that a route has decoded once. A share link's segments are judged on their
// text decoded once and twice, as handlers may decode the capture a second time, so "%2570wd",
// "pwd%2FKEY" and "pwd%252FKEY" are caught; its key is hidden up to the next raw "/", so a key
// holding "%2F" or "%252F" is hidden whole. For any other path "pwd" is looked for in its text
// decoded as far as any reader could: percent-decoded until it no longer changes, an overlong
// UTF-8 form of an ASCII character read as that character, "+" read as a blank.
[[nodiscard]] std::string mask_path(std::string_view path, PathKind kind);

// The raw target with every secret replaced by "***" and everything else as received: the path
// by the rule of `kind` (for `Other` the search for "pwd" runs on into the query, where a "?" may
// stand for a "/"), and in the query every value whose name holds "access_token", "sig" or "pwd"
// in any letter case and decoding, up to the next "&". Names begin after "&", ";" or "?"; a piece
// without "=" is hidden after the name it holds ("access_tokenKEY").
[[nodiscard]] std::string mask_target(std::string_view raw_target, PathKind kind);

}  // namespace ovaro::http
