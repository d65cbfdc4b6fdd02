// Line formatting: UTC time with microseconds, the five-character level, the enclosing spans, the
// message and fields. Text is decoded as UTF-8 once while escaping; runs that need no escape are
// copied in bulk so the common all-ASCII line costs little more than its copy.
#include "log/format.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <variant>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace ovaro::log {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What `decode` returns: `cp` is the code point, or U+FFFD when `valid` is false, and `len` is the
// number of bytes consumed, always at least one, so callers always advance.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// One character at `i`. An ill-formed sequence yields U+FFFD and skips its longest valid prefix
// (at least one byte), as lossy UTF-8 conversion usually does.
Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  // `lo` and `hi` bound only the second byte. They are narrowed for E0 and F0 to reject overlong
  // forms, for ED to reject surrogates, and for F4 to reject anything above U+10FFFF.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // C0, C1, F5 to FF and stray continuation bytes fall to the else branch and consume a single
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text consumes the lead and the continuation bytes seen
    // so far. For example, "\xE2\x82" at the end returns len 2.
    if (i + k >= s.size()) {
      return {0xFFFD, k, false};
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not consumed, so it is examined again as a new lead. For "\xE2A", len
    // is 1 and 'A' is decoded next.
    if (b < lo || b > hi) {
      return {0xFFFD, k, false};
    }
    // Only the second byte has special bounds; later continuation bytes accept the whole range
    // 80..BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, need + 1, true};
}

void append_unicode_escape(std::string& out, char32_t cp) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

// Terminal controls that could recolour or rewrite a viewer's screen, and the line breaks.
std::string_view display_escape(unsigned char b) {
  // An empty result means the byte is copied as is; `append_display` tests for exactly that. Tab
  // is not escaped.
  switch (b) {
    case 0x1b:
      return "\\x1b";
    case 0x07:
      return "\\x07";
    case 0x08:
      return "\\x08";
    case 0x0c:
      return "\\x0c";
    case 0x7f:
      return "\\x7f";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    default:
      return {};
  }
}

// The characters that Rust's `Debug` for `str` writes as `\u{..}`: grapheme extenders and the
// non-printable categories (controls, format, surrogates, private use, unassigned, separators other
// than the plain space).
bool debug_needs_escape(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Grapheme extenders are checked before the category switch because most of them are marks,
  // which the switch would let through.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
    return true;
  }
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // ASCII space never reaches this function, since `append_debug` handles bytes below 0x80
    // itself, so this case only catches non-ASCII spaces such as U+00A0.
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The number is formatted in place, then the text just written is adjusted. "1e+20" becomes
  // "1e20", "3" becomes "3.0", and "1.5" and "1e-07" are left unchanged.
  const auto start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", v);
  const std::string_view written(out.data() + start, out.size() - start);
  if (const auto e = written.find("e+"); e != std::string_view::npos) {
    out.erase(start + e + 1, 1);
  } else if (written.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DisplayText>) {
          append_display(out, v.text);
        } else if constexpr (std::is_same_v<T, DebugText>) {
          append_debug(out, v.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v);
        } else {
          // Both integer alternatives, signed and unsigned, land here and are formatted without a
          // heap allocation.
          const fmt::format_int digits(v);
          out.append(digits.data(), digits.size());
        }
      },
      value);
}

// Writes `name=value` items separated by single blanks; `wrote` says whether the line already holds
// an item that the first one must be separated from.
void append_fields(std::string& out, std::span<const Field> fields, bool wrote) {
  for (const auto& f : fields) {
    // Fields whose names start with "log." are never written; `format_line_to` uses the same test
    // to decide whether a span gets braces.
    if (f.name.starts_with("log.")) {
      continue;
    }
    if (wrote) {
      out += ' ';
    }
    out += f.name;
    out += '=';
    append_value(out, f.value);
    wrote = true;
  }
}

// Expects 0..99; larger values would not produce two digits.
void append_2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void append_timestamp(std::string& out, TimePoint time) {
  using namespace std::chrono;
  // `floor` rather than truncation keeps instants before the epoch in the earlier microsecond and
  // day, so the time of day stays non-negative.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss hms{micros - day};

  const int year = static_cast<int>(ymd.year());
  // Four-digit years take the fast path; other years are padded by fmt to at least four
  // characters.
  if (year >= 0 && year < 10000) {
    append_2(out, static_cast<unsigned>(year / 100));
    append_2(out, static_cast<unsigned>(year % 100));
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  out += '-';
  append_2(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  append_2(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  append_2(out, static_cast<unsigned>(hms.hours().count()));
  out += ':';
  append_2(out, static_cast<unsigned>(hms.minutes().count()));
  out += ':';
  append_2(out, static_cast<unsigned>(hms.seconds().count()));
  out += '.';
  // The fraction is 0..999999 microseconds written as six zero-padded digits, for example 42 as
  // "000042".
  auto us = static_cast<unsigned>(hms.subseconds().count());
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  out.append(digits, 6);
  out += 'Z';
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?????";
}

}  // namespace

std::chrono::sys_days utc_day(TimePoint t) {
  return std::chrono::floor<std::chrono::days>(t);
}

std::string log_file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFileBase, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void append_display(std::string& out, std::string_view text) {
  // `run` marks the start of the stretch not yet copied. That stretch is appended in one piece
  // before each escape and once at the end.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII bytes are judged on their own, without a decode.
    if (b < 0x80) {
      const auto esc = display_escape(b);
      if (esc.empty()) {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += esc;
      run = ++i;
      continue;
    }
    const auto d = decode(text, i);
    if (d.valid && (d.cp < 0x80 || d.cp > 0x9f)) {
      i += d.len;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (d.valid) {
      append_unicode_escape(out, d.cp);
    } else {
      // An ill-formed sequence becomes one U+FFFD, so the line stays valid UTF-8.
      out += kReplacement;
    }
    i += d.len;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_debug(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\0':
          out += "\\0";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          append_unicode_escape(out, b);
          break;
      }
      run = ++i;
      continue;
    }
    const auto d = decode(text, i);
    // Non-ASCII characters are copied unless `debug_needs_escape` selects them; those and
    // ill-formed bytes end the run.
    if (d.valid && !debug_needs_escape(d.cp)) {
      i += d.len;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (d.valid) {
      append_unicode_escape(out, d.cp);
    } else {
      out += kReplacement;
    }
    i += d.len;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void format_line_to(std::string& out, TimePoint time, Level level, std::span<const Span* const> spans,
                    std::string_view message, std::span<const Field> fields) {
  append_timestamp(out, time);
  out += ' ';
  out += level_text(level);
  out += ' ';
  // Each span is written as its name, then braces if it has a shown field, then a colon, for
  // example "req{id=7}:conn: ". One blank separates the last span from the message.
  for (const Span* s : spans) {
    out += s->name;
    const bool any_shown = std::any_of(s->fields.begin(), s->fields.end(),
                                       [](const Field& f) { return !f.name.starts_with("log."); });
    if (any_shown) {
      out += '{';
      append_fields(out, s->fields, false);
      out += '}';
    }
    out += ':';
  }
  if (!spans.empty()) {
    out += ' ';
  }
  append_display(out, message);
  // Fields are separated from a non-empty message by a blank; with an empty message the first
  // field follows the prefix directly.
  append_fields(out, fields, !message.empty());
  out += '\n';
}

std::string format_line(TimePoint time, Level level, std::span<const Span* const> spans,
                        std::string_view message, std::span<const Field> fields) {
  std::string out;
  // Each call builds a fresh string; `format_line_to` lets a caller reuse one buffer, as `emit`
  // does with its per-thread line.
  format_line_to(out, time, level, spans, message, fields);
  return out;
}

}  // namespace ovaro::log
