// Masking of secrets in request targets before they reach a log line: the link key (the first
// non-empty path segment after a "pwd" segment) and the values of the query parameters whose names
// begin with `access_token`, `sig` or `pwd`, whatever the spelling: one the routes refuse still
// carries the secret.
#pragma once

#include <string>
#include <string_view>

namespace ovaro::http {

// True for a decoded path segment that a link key follows: "pwd" in any letter case, also with
// matrix parameters ("pwd;x").
[[nodiscard]] bool is_link_key_delimiter(std::string_view segment);

// The path with every link key replaced by "***" and everything else as given, judged like the
// path of `mask_target`; also for a capture that a route has decoded once.
[[nodiscard]] std::string mask_path(std::string_view path);

// The raw target with every secret replaced by "***" and everything else as received. Segments and
// query names are judged on their decoded text (once or twice decoded, as handlers may decode the
// capture a second time), so "%2570wd", "pwd%2FKEY", "pwd%252FKEY" and "access%5Ftoken" are caught.
// A key is hidden up to the next raw "/", so a key holding "%2F" or "%252F" is hidden whole; query
// pairs end at "&" or ";".
[[nodiscard]] std::string mask_target(std::string_view raw_target);

}  // namespace ovaro::http
