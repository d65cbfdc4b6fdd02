#include "policy.hpp"

#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "escape.hpp"
#include "util/constant_time.hpp"

namespace ovaro {

namespace {

// Strips Unicode White_Space at both ends; an ill-formed byte ends the stripping like any
// other non-blank character.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// A share attribute as the mail server means it: entities decoded, then blanks trimmed, so a
// blank written as a reference counts as a blank.
std::optional<std::string> share_attr(std::string_view xml, std::string_view tag) {
  const std::optional<std::string_view> raw = tag_text(xml, tag);
  if (!raw) {
    return std::nullopt;
  }
  return std::string(trim_white_space(xml_decode(*raw)));
}

// Reads exactly `width` ASCII digits at `pos`, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (text.size() - pos < width) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool read_char(std::string_view text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) {
    return false;
  }
  ++pos;
  return true;
}

// An instant as whole seconds since the epoch and the nanoseconds past them; years 0 to 9999
// fit where a nanosecond time point would overflow.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// RFC 3339 section 5.6 date-time: "YYYY-MM-DD" "T" "hh:mm:ss" [".frac"] ("Z" / "+hh:mm" /
// "-hh:mm"); "t", "z" and a blank separator are read as RFC 3339 allows. A leap second ":60"
// counts as the first second of the next minute.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = read_digits(text, pos, 4);
  if (!year || !read_char(text, pos, "-")) {
    return std::nullopt;
  }
  const auto month = read_digits(text, pos, 2);
  if (!month || !read_char(text, pos, "-")) {
    return std::nullopt;
  }
  const auto day = read_digits(text, pos, 2);
  if (!day || !read_char(text, pos, "Tt ")) {
    return std::nullopt;
  }
  const auto hour = read_digits(text, pos, 2);
  if (!hour || !read_char(text, pos, ":")) {
    return std::nullopt;
  }
  const auto minute = read_digits(text, pos, 2);
  if (!minute || !read_char(text, pos, ":")) {
    return std::nullopt;
  }
  const auto second = read_digits(text, pos, 2);
  if (!second) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (read_char(text, pos, ".")) {
    std::size_t digits = 0;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) {
      return std::nullopt;
    }
  }
  int offset_minutes = 0;
  if (!read_char(text, pos, "Zz")) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) {
      return std::nullopt;
    }
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offset_hour = read_digits(text, pos, 2);
    if (!offset_hour || !read_char(text, pos, ":")) {
      return std::nullopt;
    }
    const auto offset_minute = read_digits(text, pos, 2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds =
      days * 86400 + *hour * 3600 + *minute * 60 + *second - std::int64_t{offset_minutes} * 60;
  return Instant{seconds, nanos};
}

Instant to_instant(std::chrono::system_clock::time_point now) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  return Instant{whole.time_since_epoch().count(),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(now - whole).count()};
}

bool switched_on(const std::optional<std::string>& value) {
  return value && !value->empty() && *value != "0";
}

}  // namespace

std::optional<std::string_view> tag_text(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t content = start + open.size();
  const std::size_t end = xml.find(close, content);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return trim_white_space(xml.substr(content, end - content));
}

PolicyDecision check_share_policy(std::string_view attr_xml, std::string_view link_key, ShareAccess access,
                                  std::chrono::system_clock::time_point now) {
  const std::optional<std::string> key = share_attr(attr_xml, "key");
  // An empty stored key is no key at all: it must not be opened by a link with an empty key.
  if (!key || key->empty()) {
    return PolicyDecision::NoKey;
  }
  if (!util::constant_time_equal(*key, link_key)) {
    return PolicyDecision::KeyMismatch;
  }
  if (share_attr(attr_xml, "sealed") == "1") {
    return PolicyDecision::Sealed;
  }
  if (access == ShareAccess::Upload && !switched_on(share_attr(attr_xml, "uploadEnabled"))) {
    return PolicyDecision::FeatureOff;
  }
  if (access == ShareAccess::Edit && !switched_on(share_attr(attr_xml, "wopiEdit"))) {
    return PolicyDecision::FeatureOff;
  }
  if (const auto expires_at = share_attr(attr_xml, "expiresAt")) {
    const std::optional<Instant> end = parse_rfc3339(*expires_at);
    if (end && *end < to_instant(now)) {
      return PolicyDecision::Expired;
    }
  }
  return PolicyDecision::Allowed;
}

PolicyDecision check_share_policy(std::string_view attr_xml, std::string_view link_key, ShareAccess access) {
  return check_share_policy(attr_xml, link_key, access, std::chrono::system_clock::now());
}

}  // namespace ovaro
