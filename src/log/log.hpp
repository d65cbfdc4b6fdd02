// The process's one log: structured events (level, target, message, fields) filtered by the
// `logging.level` directives and written one line each to a daily UTC file by a background thread.
// A disabled event costs one filter check and builds no fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ovaro::log {

// Ordered by verbosity: a directive's level enables itself and every lower value.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field value in display form (written as is) or debug form (quoted with escapes); numbers and
// truth values are written plainly.
struct DisplayText {
  std::string text;
};
struct DebugText {
  std::string text;
};
using FieldValue = std::variant<DisplayText, DebugText, std::int64_t, std::uint64_t, bool, double>;

struct Field {
  std::string_view name;
  FieldValue value;
};

inline Field display(std::string_view name, std::string_view text) {
  return Field{name, DisplayText{std::string(text)}};
}
inline Field debug(std::string_view name, std::string_view text) {
  return Field{name, DebugText{std::string(text)}};
}
template <typename T>
requires std::is_integral_v<T>
inline Field num(std::string_view name, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Field{name, v};
  } else if constexpr (std::is_signed_v<T>) {
    return Field{name, static_cast<std::int64_t>(v)};
  } else {
    return Field{name, static_cast<std::uint64_t>(v)};
  }
}

// A named context enclosing events (the request-trace layer opens one per request). Spans are
// passed explicitly, since a coroutine may resume on any worker thread.
struct Span {
  std::string_view name{};
  Level level = Level::Debug;
  std::string_view target{};
  std::vector<Field> fields{};
  const Span* parent = nullptr;
};

// True when an event of this level and target passes the installed filter. Before set-up, false.
[[nodiscard]] bool enabled(Level level, std::string_view target, const Span* span = nullptr) noexcept;

// Formats the event into one line and queues it for the writer; drops it when the queue is full.
void emit(Level level, std::string_view target, const Span* span, std::string_view message,
          std::span<const Field> fields) noexcept;

inline void emit(Level level, std::string_view target, const Span* span, std::string_view message,
                 std::initializer_list<Field> fields) noexcept {
  emit(level, target, span, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Gives the writer up to `budget_ms` to write what is queued; used right before the process exits.
void drain(int budget_ms) noexcept;

// Ends the process with `status` after giving the writer about 100 ms to write what is queued
// (`platform::exit_process`).
[[noreturn]] void exit_process(int status) noexcept;

}  // namespace ovaro::log

// Logs an event when the filter lets it through; the field expressions are evaluated only then.
#define OVARO_LOG_IN(level, target, span, message, ...)                        \
  do {                                                                         \
    if (::ovaro::log::enabled((level), (target), (span))) {                    \
      ::ovaro::log::emit((level), (target), (span), (message), {__VA_ARGS__}); \
    }                                                                          \
  } while (0)

#define OVARO_LOG(level, target, message, ...) OVARO_LOG_IN(level, target, nullptr, message, __VA_ARGS__)
#define LOG_ERROR(target, message, ...) OVARO_LOG(::ovaro::log::Level::Error, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) OVARO_LOG(::ovaro::log::Level::Warn, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) OVARO_LOG(::ovaro::log::Level::Info, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) OVARO_LOG(::ovaro::log::Level::Debug, target, message, __VA_ARGS__)
#define LOG_TRACE(target, message, ...) OVARO_LOG(::ovaro::log::Level::Trace, target, message, __VA_ARGS__)
