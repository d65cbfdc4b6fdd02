#include "http/mask.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "util/ascii.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace ovaro::http {

namespace {

constexpr std::string_view kMask = "***";

// Decoding rounds after which a text that still changes counts as hiding anything.
constexpr int kDecodeRounds = 16;

// Raw bytes [first, second) of a text, to be written as "***".
using Range = std::pair<std::size_t, std::size_t>;

// Decoded text that remembers where each byte came from: byte i was decoded from the raw bytes
// [origin[i], origin[i + 1]). Decoding partitions the raw text, so ranges are adjacent.
struct Traced {
  std::string text;
  std::vector<std::size_t> origin;
};

Traced raw(std::string_view text) {
  Traced t{std::string(text), {}};
  t.origin.reserve(text.size() + 1);
  for (std::size_t i = 0; i <= text.size(); ++i) {
    t.origin.push_back(i);
  }
  return t;
}

Traced percent_decode_traced(const Traced& in) {
  Traced out;
  out.text.reserve(in.text.size());
  out.origin.reserve(in.origin.size());
  const std::string& s = in.text;
  for (std::size_t i = 0; i < s.size();) {
    out.origin.push_back(in.origin[i]);
    if (s[i] == '%' && s.size() - i >= 3) {
      const int hi = util::hex_digit_value(s[i + 1]);
      const int lo = util::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.text.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.text.push_back(s[i]);
    ++i;
  }
  out.origin.push_back(in.origin.back());
  return out;
}

// The length of an overlong UTF-8 form of an ASCII character at `i` of `s` ("\xC1\xB0" for "p",
// which a lax decoder reads as that character), 0 where there is none; `c` is the character.
std::size_t overlong_ascii_at(std::string_view s, std::size_t i, char& c) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t length = lead >= 0xFE   ? 0
                             : lead >= 0xFC ? 6
                             : lead >= 0xF8 ? 5
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 0;
  if (length == 0 || s.size() - i < length) {
    return 0;
  }
  unsigned value = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value >= 0x80) {
    return 0;
  }
  c = static_cast<char>(value);
  return length;
}

Traced overlong_ascii_traced(const Traced& in) {
  Traced out;
  out.text.reserve(in.text.size());
  out.origin.reserve(in.origin.size());
  for (std::size_t i = 0; i < in.text.size();) {
    out.origin.push_back(in.origin[i]);
    char c = 0;
    const std::size_t length = overlong_ascii_at(in.text, i, c);
    out.text.push_back(length == 0 ? in.text[i] : c);
    i += std::max<std::size_t>(length, 1);
  }
  out.origin.push_back(in.origin.back());
  return out;
}

struct Decoded {
  Traced traced;
  bool settled = false;  // false: it still changed after kDecodeRounds rounds
};

// The text as the laxest reader could end up reading it: percent-decoded until it no longer
// changes, overlong UTF-8 forms of ASCII characters read as those characters, "+" read as a blank.
Decoded decoded_fully(std::string_view text) {
  Traced traced = raw(text);
  for (int round = 0; round < kDecodeRounds; ++round) {
    Traced next = overlong_ascii_traced(percent_decode_traced(traced));
    std::ranges::replace(next.text, '+', ' ');
    if (next.text == traced.text) {
      return {std::move(traced), true};
    }
    traced = std::move(next);
  }
  return {std::move(traced), false};
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), util::ascii_lower);
  return out;
}

// Where the first link key begins in the raw path: the first non-empty segment after a "pwd"
// segment, found in the twice-decoded path, which holds every separator that a handler could see,
// escaped or not. An empty segment holds no key: a reader that skips it takes the next one for the
// key.
std::optional<std::size_t> first_key_begin(std::string_view raw_path) {
  const Traced decoded = percent_decode_traced(percent_decode_traced(raw(raw_path)));
  const std::string_view text = decoded.text;
  bool after_pwd = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') {
      continue;
    }
    const std::string_view segment = text.substr(start, i - start);
    if (!segment.empty()) {
      if (after_pwd) {
        return decoded.origin[start];
      }
      after_pwd = is_link_key_delimiter(segment);
    }
    start = i + 1;
  }
  return std::nullopt;
}

// For a target that no reader takes as a share link: everything after the first "pwd" in any
// letter case, found in the text decoded as far as any reader could (`decoded_fully`). Where that
// decoding does not settle, everything from the first "%" is hidden as well.
std::optional<Range> after_first_pwd(std::string_view text) {
  const Decoded decoded = decoded_fully(text);
  std::size_t from = text.size();
  if (const std::size_t at = ascii_lowered(decoded.traced.text).find("pwd"); at != std::string::npos) {
    from = decoded.traced.origin[at + 3];
  }
  if (!decoded.settled) {
    from = std::min(from, text.find('%'));
  }
  if (from >= text.size()) {
    return std::nullopt;
  }
  return Range{from, text.size()};
}

// The names of query values that may be shown: names that the routes read and whose values carry
// no secret. Every other value is hidden, so a token under a name that no reader takes is too.
constexpr std::string_view kPlainQueryNames[] = {"format", "temp", "vadodazor", "list", "email"};

// A name as the query readers take it: "+" a blank, percent escapes decoded once.
bool is_plain_query_name(std::string_view raw_name) {
  const std::string name = util::utf8_lossy(util::form_decode_bytes(raw_name));
  return std::ranges::find(kPlainQueryNames, name) != std::ranges::end(kPlainQueryNames);
}

// A value of a plain name that may still be a copy of a secret: one that holds "pwd", or a pair
// of its own ("pdf;access_token=KEY", "pdf%26sig%3DKEY").
bool is_plain_query_value(std::string_view raw_value) {
  const Decoded decoded = decoded_fully(raw_value);
  const std::string lowered = ascii_lowered(decoded.traced.text);
  return decoded.settled && lowered.find("pwd") == std::string::npos &&
         lowered.find('=') == std::string::npos;
}

// The hidden part of the query piece that begins at `begin` of the target, up to its "&".
void add_piece_ranges(std::size_t begin, std::string_view piece, std::vector<Range>& ranges) {
  const std::size_t end = begin + piece.size();
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (!is_plain_query_name(piece)) {
      ranges.emplace_back(begin, end);
    }
    return;
  }
  // A name may be a pasted link itself ("/view/~u@d/F/pwd/KEY=").
  const std::string_view name = piece.substr(0, eq);
  if (const auto rest = after_first_pwd(name)) {
    ranges.emplace_back(begin + rest->first, end);
    return;
  }
  if (!is_plain_query_name(name) || !is_plain_query_value(piece.substr(eq + 1))) {
    ranges.emplace_back(begin + eq + 1, end);
  }
}

// The hidden values of the query that begins at `query_begin` of `target`. It is split at "&"
// only, as the readers split it, so a value runs to the next "&" ("access_token=ab;cd" is the token
// "ab;cd"). A query whose decoding does not settle is hidden whole.
void add_query_ranges(std::string_view target, std::size_t query_begin, std::vector<Range>& ranges) {
  const std::string_view query = target.substr(query_begin);
  if (!decoded_fully(query).settled) {
    ranges.emplace_back(query_begin, target.size());
    return;
  }
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    if (end > start) {
      add_piece_ranges(query_begin + start, query.substr(start, end - start), ranges);
    }
    start = end + 1;
  }
}

// `text` with each range written as "***"; ranges that overlap or touch are one.
std::string masked(std::string_view text, std::vector<Range> ranges) {
  std::ranges::sort(ranges);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  bool hidden = false;
  for (const auto& [begin, end] : ranges) {
    if (hidden && begin <= copied) {
      copied = std::max(copied, end);
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out.append(kMask);
    copied = end;
    hidden = true;
  }
  out.append(text.substr(copied));
  return out;
}

// The raw range of the file name that `reading` says the route reads, where the path decoded
// `rounds` times, as the route decodes it, holds that very name as one whole segment at the place
// the route took it from, and where those raw bytes decode to the name on their own as well;
// nothing otherwise. The route reads its decoded path as UTF-8 with ill-formed bytes replaced,
// which moves its offsets: such a path shows no name.
std::optional<Range> file_name_range(std::string_view path, const PathReading& reading, int rounds) {
  const std::string_view name = reading.file_name;
  if (name.empty()) {
    return std::nullopt;
  }
  Traced decoded = raw(path);
  for (int round = 0; round < rounds; ++round) {
    decoded = percent_decode_traced(decoded);
  }
  const std::string_view text = decoded.text;
  if (!util::is_valid_utf8(text) || reading.after_file_name > text.size() ||
      name.size() >= text.size() - reading.after_file_name) {
    return std::nullopt;
  }
  const std::size_t end = text.size() - reading.after_file_name;
  const std::size_t begin = end - name.size();
  if (text[begin - 1] != '/' || (end < text.size() && text[end] != '/') ||
      text.substr(begin, name.size()) != name) {
    return std::nullopt;
  }
  const Range range{decoded.origin[begin], decoded.origin[end]};
  std::string again(path.substr(range.first, range.second - range.first));
  for (int round = 0; round < rounds; ++round) {
    again = util::percent_decode_bytes(again);
  }
  if (again != name) {
    return std::nullopt;
  }
  return range;
}

// A share link that its route accepts: everything from its first key to the end of the path, but
// the file name that the route reads there and the "/" on either side of it. A path that holds a
// "pwd" segment before the one the grammar splits at is hidden from the key after the first, as a
// copy of another link may be pasted there. A name that is itself the first key, after only empty
// segments ("pwd//NAME"), is hidden: a reader that skips empty segments takes it for the key.
std::vector<Range> share_link_ranges(std::string_view path, const PathReading& reading, int rounds) {
  const auto key = first_key_begin(path);
  if (!key) {
    return {};
  }
  const std::size_t from = *key;
  const auto name = file_name_range(path, reading, rounds);
  if (!name || name->first <= from) {
    return {{from, path.size()}};
  }
  std::vector<Range> ranges;
  const std::size_t before = path[name->first - 1] == '/' ? name->first - 1 : name->first;
  if (before > from) {
    ranges.emplace_back(from, before);
  }
  const std::size_t after =
      name->second < path.size() && path[name->second] == '/' ? name->second + 1 : name->second;
  if (after < path.size()) {
    ranges.emplace_back(after, path.size());
  }
  return ranges;
}

// `rounds`: how often the route decodes `path` before it reads it.
std::vector<Range> path_ranges(std::string_view path, const PathReading& reading, int rounds) {
  if (reading.kind == PathKind::ShareLink) {
    return share_link_ranges(path, reading, rounds);
  }
  std::vector<Range> ranges;
  if (const auto rest = after_first_pwd(path)) {
    ranges.push_back(*rest);
  }
  return ranges;
}

}  // namespace

bool may_hold_a_link(std::string_view text) {
  const Decoded decoded = decoded_fully(text);
  return !decoded.settled || ascii_lowered(decoded.traced.text).find("pwd") != std::string::npos;
}

bool is_link_key_delimiter(std::string_view segment) {
  return util::ascii_iequals(segment.substr(0, segment.find(';')), "pwd");
}

std::string mask_path(std::string_view capture, const PathReading& reading) {
  return masked(capture, path_ranges(capture, reading, 1));
}

std::string mask_target(std::string_view raw_target, const PathReading& reading) {
  const auto q = raw_target.find('?');
  const bool share_link = reading.kind == PathKind::ShareLink;
  // Another target's "pwd" is looked for in the query too: "pwd?/KEY" holds a key after it.
  std::vector<Range> ranges = path_ranges(share_link ? raw_target.substr(0, q) : raw_target, reading, 2);
  if (q != std::string_view::npos) {
    add_query_ranges(raw_target, q + 1, ranges);
  }
  return masked(raw_target, std::move(ranges));
}

}  // namespace ovaro::http
