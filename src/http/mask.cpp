#include "http/mask.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "util/ascii.hpp"
#include "util/percent.hpp"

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

// Raw ranges of the link keys: the first non-empty segment after each "pwd" segment. Splitting the
// twice-decoded path at "/" finds every separator a handler could see, escaped or not; a key is then
// hidden up to the next raw "/", since a reader that does not decode its escaped "/" takes that
// whole raw segment for the key. Ranges that overlap are merged.
std::vector<Range> key_ranges(std::string_view raw_path) {
  const Traced decoded = percent_decode_traced(percent_decode_traced(raw(raw_path)));
  const std::string_view text = decoded.text;
  std::vector<Range> ranges;
  bool after_pwd = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') {
      continue;
    }
    const std::string_view segment = text.substr(start, i - start);
    // An empty segment holds no key; a reader that skips it takes the next one for the key.
    if (!segment.empty()) {
      if (after_pwd) {
        const std::size_t begin = decoded.origin[start];
        const std::size_t end = std::min(raw_path.find('/', decoded.origin[i]), raw_path.size());
        if (!ranges.empty() && begin < ranges.back().second) {
          ranges.back().second = end;
        } else {
          ranges.emplace_back(begin, end);
        }
      }
      after_pwd = is_link_key_delimiter(segment);
    }
    start = i + 1;
  }
  return ranges;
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

// Where the first of the secret names that `lowered_name` holds ends, or npos.
std::size_t secret_name_end(std::string_view lowered_name) {
  std::size_t end = std::string_view::npos;
  for (const std::string_view secret : {"access_token", "sig", "pwd"}) {
    if (const std::size_t at = lowered_name.find(secret); at != std::string_view::npos) {
      end = std::min(end, at + secret.size());
    }
  }
  return end;
}

// The secret values of the query that begins at `query_begin` of `target`: by name, judged on the
// decoded text, so that "access%5Ftoken", "+access_token", "%20access_token" and names that no
// reader takes ("access_token[]", "xsig") are caught. A name begins after "&", ";" (which some
// readers take as a separator as well) and "?" (a query appended twice: "?a=b?access_token=KEY"),
// also where decoding made them. A secret value runs to the next raw "&", since the readers here
// split only there ("access_token=ab;cd" is the token "ab;cd"). A query whose decoding does not
// settle is hidden whole.
void add_query_ranges(std::string_view target, std::size_t query_begin, std::vector<Range>& ranges) {
  const std::string_view query = target.substr(query_begin);
  const Decoded decoded = decoded_fully(query);
  if (!decoded.settled) {
    ranges.emplace_back(query_begin, target.size());
    return;
  }
  const std::string lowered = ascii_lowered(decoded.traced.text);
  for (std::size_t start = 0; start <= lowered.size();) {
    const std::size_t end = std::min(lowered.find_first_of("&;?", start), lowered.size());
    const std::string_view piece = std::string_view(lowered).substr(start, end - start);
    const std::size_t eq = piece.find('=');
    const std::size_t name_end = secret_name_end(piece.substr(0, eq));
    if (name_end != std::string_view::npos) {
      // The value after "=", or what follows the secret name in a piece without one.
      const std::size_t begin =
          decoded.traced.origin[start + (eq == std::string_view::npos ? name_end : eq + 1)];
      const std::size_t stop = std::min(query.find('&', begin), query.size());
      if (eq != std::string_view::npos || begin < stop) {
        ranges.emplace_back(query_begin + begin, query_begin + stop);
      }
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

std::vector<Range> path_ranges(std::string_view path, PathKind kind) {
  if (kind == PathKind::ShareLink) {
    return key_ranges(path);
  }
  std::vector<Range> ranges;
  if (const auto rest = after_first_pwd(path)) {
    ranges.push_back(*rest);
  }
  return ranges;
}

}  // namespace

bool is_link_key_delimiter(std::string_view segment) {
  return util::ascii_iequals(segment.substr(0, segment.find(';')), "pwd");
}

std::string mask_path(std::string_view path, PathKind kind) {
  return masked(path, path_ranges(path, kind));
}

std::string mask_target(std::string_view raw_target, PathKind kind) {
  const auto q = raw_target.find('?');
  // Another target's "pwd" is looked for in the query too: "pwd?/KEY" holds a key after it.
  std::vector<Range> ranges =
      path_ranges(kind == PathKind::ShareLink ? raw_target.substr(0, q) : raw_target, kind);
  if (q != std::string_view::npos) {
    add_query_ranges(raw_target, q + 1, ranges);
  }
  return masked(raw_target, std::move(ranges));
}

}  // namespace ovaro::http
