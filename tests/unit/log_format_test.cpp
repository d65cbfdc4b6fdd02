// The log line's exact text, and which day's file an event's time selects.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/format.hpp"

namespace ovaro::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-13T19:50:26.123456789Z: the nanoseconds must not show.
const TimePoint kTime = sys_days{2026y / 12 / 13} + 19h + 50min + 26s + 123456789ns;
// 123456789 ns is cut to 123456 µs rather than rounded to 123457, and the stamp ends in Z for UTC.
const std::string kStamp = "2026-12-13T19:50:26.123456Z";

struct LineCase {
  std::string name;
  Level level;
  std::vector<const Span*> spans;
  std::string message;
  std::vector<Field> fields;
  std::string expected;  // after the time stamp
};

// Each line is the stamp, one space, the level right-aligned in five columns, then spans, message
// and fields separated by spaces. Display values are written as they are, debug values in quotes,
// and a whole double keeps ".0", as with g=2.0. Fields whose name begins with "log." are hidden in
// spans too, so a span left with no shown field drops its braces. Spans print outermost first,
// joined by ":", with ": " before the message.
TEST(LogFormat, LineText) {
  const Span outer{.name = "request", .fields = {num("id", 7), debug("path", "/a b")}};
  const Span inner{.name = "inner"};
  const Span hidden_only{.name = "bridged", .fields = {display("log.target", "x")}};

  const std::vector<LineCase> cases = {
      {"start-up line",
       Level::Info,
       {},
       "tracing initialised — file logging on",
       {display("dir", "C:\\svc\\logs")},
       "  INFO tracing initialised — file logging on dir=C:\\svc\\logs\n"},
      {"warn", Level::Warn, {}, "m", {}, "  WARN m\n"},
      {"error", Level::Error, {}, "m", {}, " ERROR m\n"},
      {"debug", Level::Debug, {}, "m", {}, " DEBUG m\n"},
      {"trace", Level::Trace, {}, "m", {}, " TRACE m\n"},
      {"field kinds",
       Level::Info,
       {},
       "m",
       {display("a", "x y"), debug("b", "x y"), num("c", -5), num("d", 18446744073709551615ull),
        num("e", true), Field{"f", 1.5}, Field{"g", 2.0}},
       "  INFO m a=x y b=\"x y\" c=-5 d=18446744073709551615 e=true f=1.5 g=2.0\n"},
      {"log. fields hidden",
       Level::Info,
       {},
       "m",
       {display("log.target", "t"), display("k", "v"), num("log.line", 3)},
       "  INFO m k=v\n"},
      {"no message", Level::Info, {}, "", {display("k", "v"), num("n", 1)}, "  INFO k=v n=1\n"},
      {"spans outermost first",
       Level::Info,
       {&outer, &inner},
       "m",
       {display("k", "v")},
       "  INFO request{id=7 path=\"/a b\"}:inner: m k=v\n"},
      {"span with hidden fields only", Level::Info, {&hidden_only}, "m", {}, "  INFO bridged: m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(kTime, c.level, c.spans, c.message, c.fields), kStamp + c.expected);
  }
}

// One input and its two expected escaped forms.
struct EscapeCase {
  std::string name;
  std::string input;
  std::string display;  // as a message or display value
  std::string debug;    // as a debug value, quotes included
};

// The display form escapes only controls that act on a terminal or break the line (ESC, BEL, BS,
// FF, DEL, C1, CR, LF) and leaves tab, other C0 characters and NUL as they are. The debug form
// escapes every control and also invisible or format characters such as the no-break space and
// U+2028. Bad UTF-8 becomes U+FFFD in both forms: one replacement for a truncated sequence, but
// one per byte for an encoded surrogate (three) or an overlong form (two).
TEST(LogFormat, EscapesKeepOneLineOfValidUtf8) {
  const std::vector<EscapeCase> cases = {
      {"plain", "abc é €", "abc é €", "\"abc é €\""},
      {"terminal controls", "a\x1b[31mb\x07\x08\x0c\x7f", "a\\x1b[31mb\\x07\\x08\\x0c\\x7f",
       "\"a\\u{1b}[31mb\\u{7}\\u{8}\\u{c}\\u{7f}\""},
      {"line breaks", "a\r\nINFO forged", "a\\r\\nINFO forged", "\"a\\r\\nINFO forged\""},
      {"tab and other C0", "a\tb\x01", "a\tb\x01", "\"a\\tb\\u{1}\""},
      {"quote backslash nul", std::string("\"\\\0'", 4), std::string("\"\\\0'", 4), "\"\\\"\\\\\\0'\""},
      {"C1 controls", "\xc2\x80x\xc2\x85\xc2\x9f", "\\u{80}x\\u{85}\\u{9f}", "\"\\u{80}x\\u{85}\\u{9f}\""},
      {"non-printables beyond C1", "\xc2\xa0|\xcc\x81|\xe2\x80\x8b|\xe2\x80\xa8",
       "\xc2\xa0|\xcc\x81|\xe2\x80\x8b|\xe2\x80\xa8", "\"\\u{a0}|\\u{301}|\\u{200b}|\\u{2028}\""},
      {"astral", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"invalid byte",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd", "\"a\xef\xbf\xbd\""},
      {"truncated then ASCII", "\xf0\x9f\x98z", "\xef\xbf\xbdz", "\"\xef\xbf\xbdz\""},
      {"encoded surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string display;
    append_display(display, c.input);
    EXPECT_EQ(display, c.display);
    std::string debug_form;
    append_debug(debug_form, c.input);
    EXPECT_EQ(debug_form, c.debug);
  }

  // Messages and values of both forms go through the same escapes, in the line as a whole.
  const std::vector<Field> fields = {display("d", "x\ny"), debug("q", "x\x1b")};
  EXPECT_EQ(format_line(kTime, Level::Info, {}, "m\r\x1b", fields),
            kStamp + "  INFO m\\r\\x1b d=x\\ny q=\"x\\u{1b}\"\n");
}

// The file is chosen by the event's UTC date: the last microsecond of a day stays in that day's
// file and midnight opens the next, while the leap day and the epoch check the date arithmetic at
// its edges.
TEST(LogFormat, EventTimeSelectsTheDayFile) {
  struct Case {
    TimePoint time;
    std::string stamp;
    std::string file;
  };
  const std::vector<Case> cases = {
      {sys_days{2026y / 12 / 13} + 23h + 59min + 59s + 999999us, "2026-12-13T23:59:59.999999Z",
       "ovaro-gateway-helper.log.2026-12-13"},
      {sys_days{2026y / 12 / 14}, "2026-12-14T00:00:00.000000Z", "ovaro-gateway-helper.log.2026-12-14"},
      {sys_days{2024y / 2 / 29} + 1us, "2024-02-29T00:00:00.000001Z", "ovaro-gateway-helper.log.2024-02-29"},
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00.000000Z", "ovaro-gateway-helper.log.1970-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    // utc_day turns the time into a date, and log_file_name appends that date to
    // "ovaro-gateway-helper.log.".
    EXPECT_EQ(log_file_name(utc_day(c.time)), c.file);
    EXPECT_EQ(format_line(c.time, Level::Error, {}, "m", {}), c.stamp + " ERROR m\n");
  }
}

}  // namespace
}  // namespace ovaro::log
