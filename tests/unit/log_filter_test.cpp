// The `logging.level` directives: which events and spans each setting lets through.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/filter.hpp"

namespace ovaro::log {
namespace {

// Targets form a "::" path, but the cases below show that a directive for one target covers any
// target beginning with its text, as "ovaro" covers "ovaro_other".
constexpr std::string_view kMain = "ovaro_gateway_helper";
constexpr std::string_view kNotify = "ovaro_gateway_helper::notify";
constexpr std::string_view kXimss = "ovaro_gateway_helper::ximss";

// One query against a parsed filter and the answer it must give.
struct Probe {
  Level level;
  std::string_view target;
  bool expected;
};

// A setting is parsed once and then checked against every probe in its list.
struct FilterCase {
  std::string setting;
  std::vector<Probe> probes;
};

TEST(LogFilter, SettingDecidesPerLevelAndTarget) {
  using enum Level;
  // Level numbers run from 0 (off) to 5 (trace), with an optional "+". A bare "+" is invalid, and
  // "6" is no level, so it becomes a target. In the last multi-directive case, kMain gets error
  // from its own directive, kNotify inherits that error through the prefix, and "hyper" matches
  // nothing, so the untargeted debug applies.
  const std::vector<FilterCase> cases = {
      {"info", {{Error, kMain, true}, {Warn, kMain, true}, {Info, kXimss, true}, {Debug, kMain, false}}},
      {"warn,ovaro_gateway_helper::notify=debug",
       {{Debug, kNotify, true},
        {Debug, "ovaro_gateway_helper::notify::hub", true},
        {Trace, kNotify, false},
        {Info, kMain, false},
        {Warn, kXimss, true}}},
      // Empty pieces are skipped, and the later of two untargeted directives replaces the earlier.
      {"debug,,info", {{Info, kMain, true}, {Debug, kMain, false}}},
      {"debug,info", {{Info, kMain, true}, {Debug, kMain, false}}},
      {"ovaro_gateway_helper=debug,ovaro_gateway_helper=warn", {{Warn, kMain, true}, {Info, kMain, false}}},
      // One bad piece drops the whole setting for "info", including its valid pieces.
      {"info,ovaro_gateway_helper=loud",
       {{Info, kMain, true}, {Info, "elsewhere", true}, {Debug, kMain, false}}},
      {"trace,x=info=debug", {{Info, kMain, true}, {Debug, kMain, false}}},
      {"debug,foo bar", {{Info, kMain, true}, {Debug, kMain, false}}},
      {"debug,+", {{Info, kMain, true}, {Debug, kMain, false}}},
      {"debug,x[span", {{Info, kMain, true}, {Debug, kMain, false}}},
      // A word that is no level is a target: every level for it, nothing for anyone else.
      {"loud", {{Error, kMain, false}, {Trace, "loud", true}, {Trace, "loud::er", true}}},
      {"ovaro_gateway_helper", {{Trace, kNotify, true}, {Error, "other", false}}},
      {"debug,6", {{Debug, kMain, true}, {Trace, kMain, false}, {Trace, "6", true}}},
      {"ovaro_gateway_helper=", {{Trace, kMain, true}, {Error, "other", false}}},
      // Nothing to go by lets nothing through.
      {"", {{Error, kMain, false}}},
      {",,", {{Error, kMain, false}}},
      {" , \t ", {{Error, kMain, false}}},
      {"off", {{Error, kMain, false}}},
      // Numbers, with or without "+", and level words in any case; pieces are trimmed.
      {"3", {{Info, kMain, true}, {Debug, kMain, false}}},
      {"+4", {{Debug, kMain, true}, {Trace, kMain, false}}},
      {"+5", {{Trace, kMain, true}}},
      {"0", {{Error, kMain, false}}},
      {"1", {{Error, kMain, true}, {Warn, kMain, false}}},
      {"ovaro_gateway_helper=+2", {{Warn, kMain, true}, {Info, kMain, false}}},
      {"WARN", {{Warn, kMain, true}, {Info, kMain, false}}},
      {"ovaro_gateway_helper=DeBuG", {{Debug, kMain, true}, {Trace, kMain, false}}},
      {" info , ovaro_gateway_helper::ximss=debug ", {{Debug, kXimss, true}, {Debug, kMain, false}}},
      // The longest matching target decides, whatever the order; the untargeted one takes the rest.
      {"ovaro_gateway_helper::ximss=trace,ovaro=warn,ovaro_gateway_helper=error,debug",
       {{Trace, kXimss, true},
        {Warn, kMain, false},
        {Error, kNotify, true},
        {Warn, "ovaro_other", true},
        {Info, "ovaro_other", false},
        {Debug, "hyper", true}}},
      {"trace,ovaro_gateway_helper::notify=off", {{Error, kNotify, false}, {Trace, kMain, true}}},
  };
  for (const auto& c : cases) {
    const Filter filter = parse_filter(c.setting);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(testing::Message() << "setting \"" << c.setting << "\", level "
                                      << static_cast<int>(p.level) << ", target " << p.target);
      // A null span means the event happens outside any span, so only target directives and the
      // untargeted default apply.
      EXPECT_EQ(filter.enabled(p.level, p.target, nullptr), p.expected);
    }
  }
}

// The request span carries a display field id and a number field n; inner has request as its
// parent, so directives naming request also reach events inside inner.
TEST(LogFilter, SpanDirectivesWidenTheFilterInsideSelectedSpans) {
  const Span request{.name = "request",
                     .level = Level::Info,
                     .target = "ovaro_gateway_helper::trace",
                     .fields = {display("id", "7"), num("n", 3)}};
  const Span inner{.name = "inner", .level = Level::Info, .target = kMain, .parent = &request};
  const Span other{.name = "other", .level = Level::Info, .target = kMain};
  const Span quiet_request{.name = "request", .level = Level::Debug, .target = kMain};

  struct Case {
    std::string setting;
    const Span* span;
    Level level;
    bool expected;
  };
  // Field matches compare by value text: id=7 and id="7" both match the display value "7", n=3
  // matches the number, and a field named without a value requires the span to have it. A
  // name-less [{id=7}] matches any span with that field, here found on inner's parent. A target
  // before "[" is checked against the span's target ovaro_gateway_helper::trace, not the event's
  // kMain, and "[request]" with no level allows trace.
  const std::vector<Case> cases = {
      {"warn,[request]=debug", &request, Level::Debug, true},
      {"warn,[request]=debug", &inner, Level::Debug, true},
      {"warn,[request]=debug", &request, Level::Trace, false},
      {"warn,[request]=debug", nullptr, Level::Debug, false},
      {"warn,[request]=debug", &other, Level::Debug, false},
      {"warn,[request{id=7}]=debug", &request, Level::Debug, true},
      {"warn,[request{id=\"7\"}]=debug", &request, Level::Debug, true},
      {"warn,[request{n=3}]=debug", &request, Level::Debug, true},
      {"warn,[request{id=8}]=debug", &request, Level::Debug, false},
      {"warn,[request{missing}]=debug", &request, Level::Debug, false},
      {"warn,[{id=7}]=debug", &inner, Level::Debug, true},
      {"warn,ovaro_gateway_helper::trace[request]=debug", &request, Level::Debug, true},
      {"warn,ovaro_gateway_helper::ximss[request]=debug", &request, Level::Debug, false},
      {"warn,[request]", &request, Level::Trace, true},
      // A span directive adds to the rest of the filter, never takes away.
      {"debug,[request]=error", &request, Level::Debug, true},
      // A span is only a scope when it is recorded: here its own level is beyond every directive.
      {"warn,[request]=info", &quiet_request, Level::Info, false},
      {"warn,[request]=debug", &quiet_request, Level::Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting \"" << c.setting << "\", span "
                                    << (c.span ? c.span->name : "none") << ", level "
                                    << static_cast<int>(c.level));
    // Every event uses kMain, so only the span decides whether debug is widened past warn.
    EXPECT_EQ(parse_filter(c.setting).enabled(c.level, kMain, c.span), c.expected);
  }
}

// span_enabled judges a span by its own level and target: debug_span falls below info, and
// foreign's "hyper" target only gets warn, yet a span directive naming s records it whatever its
// target.
TEST(LogFilter, SpansAreRecordedByTheirOwnLevelAndTarget) {
  const Span debug_span{.name = "s", .level = Level::Debug, .target = kMain};
  const Span info_span{.name = "s", .level = Level::Info, .target = kMain};
  const Span foreign{.name = "s", .level = Level::Info, .target = "hyper"};
  const Filter filter = parse_filter("warn,ovaro_gateway_helper=info");
  EXPECT_FALSE(filter.span_enabled(debug_span));
  EXPECT_TRUE(filter.span_enabled(info_span));
  EXPECT_FALSE(filter.span_enabled(foreign));
  EXPECT_TRUE(parse_filter("warn,[s]=debug").span_enabled(foreign));
}

}  // namespace
}  // namespace ovaro::log
