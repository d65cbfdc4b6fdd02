// The `logging.level` directives: parsing a setting into a filter and deciding, per event or span,
// whether it passes. Pure and immutable once built, so every thread can read the installed filter
// without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace ovaro::log {

// 0 lets nothing through; otherwise the most verbose `Level` value that passes.
inline constexpr int kLevelOff = 0;
inline constexpr int kLevelTrace = 5;

struct FieldMatch {
  std::string name;
  std::optional<std::string> value;  // nullopt: the span only has to carry the field
  bool operator==(const FieldMatch&) const = default;
};

// One piece of the setting: `level`, `target`, `target=level`, `target[span{field=value}]=level`.
struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  int level = kLevelTrace;

  // Directives naming a span or fields only apply inside a matching span.
  [[nodiscard]] bool scoped() const { return span.has_value() || !fields.empty(); }
  [[nodiscard]] bool same_selector(const Directive& other) const {
    return target == other.target && span == other.span && fields == other.fields;
  }
};

// "off|error|warn|info|debug|trace" in any case, or 0..5 with an optional leading "+".
[[nodiscard]] std::optional<int> parse_level(std::string_view text);

// One trimmed, non-empty piece; nullopt when it is not a directive.
[[nodiscard]] std::optional<Directive> parse_directive(std::string_view piece);

class Filter {
 public:
  // Lets nothing through.
  Filter() = default;
  // A later directive with the same target, span and fields replaces an earlier one.
  explicit Filter(const std::vector<Directive>& directives);

  [[nodiscard]] bool enabled(Level level, std::string_view target, const Span* span) const noexcept;
  // Whether the span itself is recorded, i.e. shown on the lines of events inside it and able to
  // widen the filter for them.
  [[nodiscard]] bool span_enabled(const Span& span) const noexcept;

 private:
  [[nodiscard]] bool static_enabled(int level, std::string_view target) const noexcept;
  [[nodiscard]] std::optional<int> scope_level(const Span& span) const noexcept;
  [[nodiscard]] bool scoped_selects(const Directive& d, const Span& span) const noexcept;

  std::vector<Directive> statics_;  // longest target first; the untargeted one last
  std::vector<Directive> scoped_;
  int max_level_ = kLevelOff;
  int scoped_max_level_ = kLevelOff;
};

// The whole setting: pieces split at ",", blank pieces skipped. If any piece fails to parse the
// setting is dropped for the single directive "info"; an empty setting lets nothing through.
[[nodiscard]] Filter parse_filter(std::string_view setting);

}  // namespace ovaro::log
