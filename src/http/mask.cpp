#include "http/mask.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/ascii.hpp"
#include "util/percent.hpp"

namespace ovaro::http {

namespace {

constexpr std::string_view kMask = "***";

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

// Raw ranges of the link keys: the first non-empty segment after each "pwd" segment. Splitting the
// twice-decoded path at "/" finds every separator a handler could see, escaped or not; a key is then
// hidden up to the next raw "/", since a reader that does not decode its escaped "/" takes that
// whole raw segment for the key. Ranges that overlap are merged.
std::vector<std::pair<std::size_t, std::size_t>> key_ranges(std::string_view raw_path) {
  const Traced decoded = percent_decode_traced(percent_decode_traced(raw(raw_path)));
  const std::string_view text = decoded.text;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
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

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// By prefix: "access_token[]", "access_token%00" or "sig2" is no name a reader takes, yet the client
// that wrote it may have put the secret there.
bool is_secret_name(std::string_view raw_name) {
  const std::string once = util::form_decode_bytes(raw_name);
  const std::string twice = util::form_decode_bytes(once);
  const auto secret = [](std::string_view n) {
    return starts_with_ignoring_case(n, "access_token") || starts_with_ignoring_case(n, "sig") ||
           starts_with_ignoring_case(n, "pwd");
  };
  return secret(once) || secret(twice);
}

// A name begins after "&" and after ";", which some readers take as a separator as well; a secret
// value runs to the next "&", since the readers here split only there ("access_token=ab;cd" is the
// token "ab;cd").
void append_masked_query(std::string& out, std::string_view query) {
  std::size_t start = 0;
  for (;;) {
    auto end = query.find_first_of("&;", start);
    const std::string_view piece = query.substr(start, end - start);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && is_secret_name(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out.append(kMask);
      end = query.find('&', start + eq + 1);
    } else {
      out.append(piece);
    }
    if (end == std::string_view::npos) {
      break;
    }
    out.push_back(query[end]);
    start = end + 1;
  }
}

}  // namespace

bool is_link_key_delimiter(std::string_view segment) {
  return util::ascii_iequals(segment.substr(0, segment.find(';')), "pwd");
}

std::string mask_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : key_ranges(path)) {
    out.append(path.substr(copied, begin - copied));
    out.append(kMask);
    copied = end;
  }
  out.append(path.substr(copied));
  return out;
}

std::string mask_target(std::string_view raw_target) {
  const auto q = raw_target.find('?');
  std::string out = mask_path(raw_target.substr(0, q));
  if (q != std::string_view::npos) {
    out.push_back('?');
    append_masked_query(out, raw_target.substr(q + 1));
  }
  return out;
}

}  // namespace ovaro::http
