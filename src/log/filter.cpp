// Directive parsing and the per-event filter decision. Directives without a span apply by target
// prefix, the longest matching target deciding; span directives only ever add to that, for events
// inside a recorded span they select.
#include "log/filter.hpp"
#include "util/ascii.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <variant>

#include <fmt/format.h>

namespace ovaro::log {
namespace {

// A word's index is its level number, from "off" at 0 to "trace" at 5.
constexpr std::array<std::string_view, 6> kLevelWords = {"off", "error", "warn", "info", "debug", "trace"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Module paths are word characters, "::" and "-"; bytes above ASCII stand for non-ASCII letters.
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The cast to unsigned char keeps bytes above 0x7f out of isalnum's negative range. Those bytes
  // are accepted directly.
  return std::isalnum(u) != 0 || c == '_' || c == ':' || c == '-' || u >= 0x80;
}

// "id" gives a name with no value, "id=7" and "id=\"7\"" both give value 7, and "=7" is rejected
// for its empty name.
std::optional<FieldMatch> parse_field_match(std::string_view text) {
  const auto eq = text.find('=');
  FieldMatch m;
  m.name = std::string(text.substr(0, eq));
  if (m.name.empty()) {
    return std::nullopt;
  }
  if (eq != std::string_view::npos) {
    std::string_view value = text.substr(eq + 1);
    // Only an enclosing pair of quotes is stripped. A lone quote stays part of the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    m.value = std::string(value);
  }
  return m;
}

// Compares a span field with a directive's value in the field's plain text form.
bool value_matches(const FieldValue& v, std::string_view want) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DisplayText> || std::is_same_v<T, DebugText>) {
          return x.text == want;
        } else if constexpr (std::is_same_v<T, bool>) {
          return want == (x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          // The double is written in fmt's default shortest form, so 1.5 matches "1.5" but not
          // "1.50".
          fmt::memory_buffer buf;
          fmt::format_to(std::back_inserter(buf), "{}", x);
          return std::string_view(buf.data(), buf.size()) == want;
        } else {
          const fmt::format_int digits(x);
          return std::string_view(digits.data(), digits.size()) == want;
        }
      },
      v);
}

bool target_matches(const std::optional<std::string>& directive_target, std::string_view target) {
  // A directive with no target matches every target. The test is a plain byte prefix, so target
  // "app" also matches "application".
  return !directive_target || target.starts_with(*directive_target);
}

}  // namespace

// Level words match without regard to case. Otherwise the text must be decimal digits with an
// optional "+", and "+003" gives 3 while "6" or "10" give nothing.
std::optional<int> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelWords.size(); ++i) {
    if (util::ascii_iequals(text, kLevelWords[i])) {
      return static_cast<int>(i);
    }
  }
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // At least one digit is kept, so "000" becomes 0.
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  if (digits.size() != 1 || digits[0] > '5') {
    return std::nullopt;
  }
  return digits[0] - '0';
}

std::optional<Directive> parse_directive(std::string_view piece) {
  if (piece.empty()) {
    return std::nullopt;
  }
  // A level on its own makes a targetless directive. Because this check comes first, "info" is
  // read as a level, not as a target.
  if (auto level = parse_level(piece)) {
    Directive d;
    d.level = *level;
    return d;
  }

  Directive d;
  std::size_t pos = 0;
  while (pos < piece.size() && is_target_char(piece[pos])) {
    ++pos;
  }
  if (pos > 0) {
    d.target = std::string(piece.substr(0, pos));
  }

  bool bracket = false;
  if (pos < piece.size() && piece[pos] == '[') {
    bracket = true;
    // The bracket ends at the first "]" after it.
    const auto close = piece.find(']', pos);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view inside = piece.substr(pos + 1, close - pos - 1);
    const auto brace = inside.find('{');
    if (brace == std::string_view::npos) {
      d.span = std::string(inside);
    } else {
      // With no text before the brace, as in "[{id=3}]", the span name is left unset and only the
      // field selects.
      if (brace > 0) {
        d.span = std::string(inside.substr(0, brace));
      }
      if (!inside.ends_with('}')) {
        return std::nullopt;
      }
      // For "[req{id=\"7\"}]" this takes span "req" and field text "id=\"7\"". Each directive
      // carries at most one field.
      const std::string_view field = inside.substr(brace + 1, inside.size() - brace - 2);
      auto m = parse_field_match(field);
      if (!m) {
        return std::nullopt;
      }
      d.fields.push_back(std::move(*m));
    }
    pos = close + 1;
  }

  // "=debug" fails here, because it has neither a target nor a bracket.
  if (!d.target && !bracket) {
    return std::nullopt;
  }
  // Only "=level" may follow. "app=" keeps the default level.
  if (pos < piece.size()) {
    if (piece[pos] != '=') {
      return std::nullopt;
    }
    const std::string_view level_text = piece.substr(pos + 1);
    // "target=" names the target alone, like a bare target.
    if (!level_text.empty()) {
      auto level = parse_level(level_text);
      if (!level) {
        return std::nullopt;
      }
      d.level = *level;
    }
  }
  return d;
}

// A later directive with the same selector overwrites the earlier one in its original position.
Filter::Filter(const std::vector<Directive>& directives) {
  std::vector<Directive> unique;
  for (const auto& d : directives) {
    auto same =
        std::find_if(unique.begin(), unique.end(), [&](const Directive& u) { return u.same_selector(d); });
    if (same != unique.end()) {
      *same = d;
    } else {
      unique.push_back(d);
    }
  }
  for (auto& d : unique) {
    // max_level_ spans every directive, so enabled() can reject higher levels at once.
    max_level_ = std::max(max_level_, d.level);
    if (d.scoped()) {
      scoped_max_level_ = std::max(scoped_max_level_, d.level);
      scoped_.push_back(std::move(d));
    } else {
      statics_.push_back(std::move(d));
    }
  }
  // Longest target first, and targetless directives last through a length of -1. The stable sort
  // keeps the given order among equal lengths, so the first match in static_enabled is the longest
  // prefix.
  std::stable_sort(statics_.begin(), statics_.end(), [](const Directive& a, const Directive& b) {
    const auto len = [](const Directive& d) { return d.target ? static_cast<long>(d.target->size()) : -1L; };
    return len(a) > len(b);
  });
}

bool Filter::static_enabled(int level, std::string_view target) const noexcept {
  for (const auto& d : statics_) {
    if (target_matches(d.target, target)) {
      return level <= d.level;
    }
  }
  return false;
}

bool Filter::scoped_selects(const Directive& d, const Span& span) const noexcept {
  if (!target_matches(d.target, span.target)) {
    return false;
  }
  if (d.span && *d.span != span.name) {
    return false;
  }
  // Fields are checked by name only here. Their values are compared in scope_level.
  return std::all_of(d.fields.begin(), d.fields.end(), [&](const FieldMatch& m) {
    return std::any_of(span.fields.begin(), span.fields.end(),
                       [&](const Field& f) { return f.name == m.name; });
  });
}

// A span selected by directives with field values takes the highest level among those whose values
// match; otherwise the highest level among the directives that select it without values.
std::optional<int> Filter::scope_level(const Span& span) const noexcept {
  std::optional<int> base;
  std::optional<int> by_value;
  for (const auto& d : scoped_) {
    if (!scoped_selects(d, span)) {
      continue;
    }
    const bool has_values =
        std::any_of(d.fields.begin(), d.fields.end(), [](const FieldMatch& m) { return m.value; });
    if (!has_values) {
      base = std::max(base.value_or(kLevelOff), d.level);
      continue;
    }
    const bool values_match = std::all_of(d.fields.begin(), d.fields.end(), [&](const FieldMatch& m) {
      if (!m.value) {
        return true;
      }
      return std::any_of(span.fields.begin(), span.fields.end(), [&](const Field& f) {
        return f.name == m.name && value_matches(f.value, *m.value);
      });
    });
    if (values_match) {
      by_value = std::max(by_value.value_or(kLevelOff), d.level);
    }
  }
  // Example: "[req{id}]=debug" and "[req{id=7}]=trace". A span with id 7 gets trace, and one with
  // id 8 falls back to debug.
  return by_value ? by_value : base;
}

bool Filter::enabled(Level level, std::string_view target, const Span* span) const noexcept {
  const int lv = static_cast<int>(level);
  if (lv > max_level_) {
    return false;
  }
  if (!scoped_.empty() && lv <= scoped_max_level_) {
    // The walk goes from the event's span up through its parents. Any ancestor whose scope admits
    // the level, and which is itself enabled, is enough.
    for (const Span* s = span; s != nullptr; s = s->parent) {
      const auto scope = scope_level(*s);
      if (scope && lv <= *scope && span_enabled(*s)) {
        return true;
      }
    }
  }
  return static_enabled(lv, target);
}

bool Filter::span_enabled(const Span& span) const noexcept {
  const int lv = static_cast<int>(span.level);
  // A span selected by any scoped directive counts as enabled when its level is within
  // scoped_max_level_.
  if (!scoped_.empty() && lv <= scoped_max_level_ &&
      std::any_of(scoped_.begin(), scoped_.end(),
                  [&](const Directive& d) { return scoped_selects(d, span); })) {
    return true;
  }
  // Otherwise the span is judged like an event at its own level inside its parent. This recursion
  // ends where the parent chain ends.
  return enabled(span.level, span.target, span.parent);
}

Filter parse_filter(std::string_view setting) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The "<=" handles the piece after the last comma. Empty pieces, such as after a trailing comma,
  // are skipped.
  while (start <= setting.size()) {
    auto comma = setting.find(',', start);
    if (comma == std::string_view::npos) {
      comma = setting.size();
    }
    const std::string_view piece = trim(setting.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) {
      continue;
    }
    auto d = parse_directive(piece);
    // One bad piece discards the whole setting, and the result is a single targetless info
    // directive.
    if (!d) {
      Directive info;
      info.level = static_cast<int>(Level::Info);
      return Filter({info});
    }
    directives.push_back(std::move(*d));
  }
  return Filter(directives);
}

}  // namespace ovaro::log
