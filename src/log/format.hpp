// The text of a log line and the name of the day's file. Every line is one line of valid UTF-8:
// line breaks and terminal control characters in logged text are written as escapes, so neither a
// request's text nor a bad byte can forge or garble a line.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace ovaro::log {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kLogFileBase = "ovaro-gateway-helper.log";

// The UTC calendar day of an instant.
[[nodiscard]] std::chrono::sys_days utc_day(TimePoint t);

// "ovaro-gateway-helper.log.YYYY-MM-DD".
[[nodiscard]] std::string log_file_name(std::chrono::sys_days day);

// Text as written in display form: as is, but for the escapes of terminal controls and line breaks.
void append_display(std::string& out, std::string_view text);
// Text in debug form: in double quotes, escaped as Rust's `Debug` for `str` does it.
void append_debug(std::string& out, std::string_view text);

// Appends one whole line, line feed included. `spans` holds the recorded enclosing spans,
// outermost first.
void format_line_to(std::string& out, TimePoint time, Level level, std::span<const Span* const> spans,
                    std::string_view message, std::span<const Field> fields);

[[nodiscard]] std::string format_line(TimePoint time, Level level, std::span<const Span* const> spans,
                                      std::string_view message, std::span<const Field> fields);

}  // namespace ovaro::log
