#include "http/mask.hpp"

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

// Raw ranges of the segments that follow a "pwd" segment. Splitting the twice-decoded path at "/"
// finds every separator a handler could see, escaped or not.
std::vector<std::pair<std::size_t, std::size_t>> key_segments(std::string_view raw_path) {
  const Traced decoded = percent_decode_traced(percent_decode_traced(raw(raw_path)));
  const std::string& text = decoded.text;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  bool after_pwd = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') {
      continue;
    }
    if (after_pwd) {
      ranges.emplace_back(decoded.origin[start], decoded.origin[i]);
    }
    after_pwd = is_link_key_delimiter(std::string_view(text).substr(start, i - start));
    start = i + 1;
  }
  return ranges;
}

bool is_secret_name(std::string_view raw_name) {
  const std::string once = util::form_decode_bytes(raw_name);
  const std::string twice = util::form_decode_bytes(once);
  // Any letter case: a name the handler does not read as its token may still carry one.
  const auto secret = [](std::string_view n) {
    return util::ascii_iequals(n, "access_token") || util::ascii_iequals(n, "sig");
  };
  return secret(once) || secret(twice);
}

void append_masked_query(std::string& out, std::string_view query) {
  bool first = true;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!first) {
      out.push_back('&');
    }
    first = false;
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && is_secret_name(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

bool is_link_key_delimiter(std::string_view segment) {
  return util::ascii_iequals(segment, "pwd");
}

std::string mask_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : key_segments(path)) {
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
