// Masking of secrets in request targets before they reach a log line: the link key with whatever
// follows it, but the file name that the route reads there, and every query value but those of
// the few names that the routes read and that carry no secret. A target that the readers refuse
// may still be a mangled copy of a real link, so such a target is masked more widely than a share
// link that they accept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovaro::http {

// How the readers take the path of a target.
enum class PathKind {
  // A share link that its route's readers accept: everything from its link key (the first
  // non-empty segment after a "pwd" segment) to the end of the path is hidden, but the one file
  // name that its route reads there.
  ShareLink,
  // Anything else: everything after the first "pwd" is hidden, in any letter case and whatever
  // decoding finds it ("pwd%20/KEY", "pwd?/KEY", "%C1%B0wd/KEY", "x%23pwd/KEY", "pwd\KEY").
  Other,
};

// What the readers of a target's route make of its path. The readers live above this layer, so
// they tell it; it checks what they tell against the target itself before it shows anything.
struct PathReading {
  PathKind kind = PathKind::Other;
  // A share link only: the file name that its route reads after the key, as the route decodes it,
  // and how many bytes of the decoded path follow that name ("/files/0/contents" of a folder WOPI
  // request). Empty where the route reads none, or none that is one plain name: nothing after the
  // key is shown then.
  std::string file_name;
  std::size_t after_file_name = 0;
};

// True for a decoded path segment that a link key follows: "pwd" in any letter case, also with
// matrix parameters ("pwd;x").
[[nodiscard]] bool is_link_key_delimiter(std::string_view segment);

// True when `text`, decoded as far as any reader could, holds "pwd" in any letter case: a file name
// that does may hold a copy of a link, key and all, and is not shown.
[[nodiscard]] bool may_hold_a_link(std::string_view text);

// The path of a route's capture as the route table hands it (decoded once), with its secrets
// replaced by "***" by the rule of `reading`; also for any other text with a path in it, read as
// no share link. A share link's key is found in its text decoded once and twice more, so
// "%2570wd", "pwd%2FKEY" and "pwd%252FKEY" are caught; its file name is shown only where the text
// decoded once more, as the route reads it, holds that very name at the place the route took it
// from. For any other path "pwd" is looked for in its text decoded as far as any reader could:
// percent-decoded until it no longer changes, an overlong UTF-8 form of an ASCII character read as
// that character, "+" read as a blank.
[[nodiscard]] std::string mask_path(std::string_view capture, const PathReading& reading);

// The raw target with every secret replaced by "***" and everything else as received: the path by
// the rule of `reading` (the route reads it decoded twice; for `Other` the search for "pwd" runs
// on into the query, where a "?" may stand for a "/"). In the query, split at "&" as the readers
// split it, a value is shown only where its name, decoded as the readers decode it, is one of the
// names that the routes read and that carry no secret ("format", "temp", "vadodazor", "list",
// "email") and the value holds neither "pwd" in any letter case and decoding nor an "=" (a pair
// glued on with ";" or an escaped "&"); a piece without "=" is hidden whole unless it is such a
// name. A name that holds "pwd" in any letter case and decoding is hidden after it.
[[nodiscard]] std::string mask_target(std::string_view raw_target, const PathReading& reading);

}  // namespace ovaro::http
