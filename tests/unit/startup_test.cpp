/*
 * Checks that format_error_report lays out an error and its causes, and that worker_count reads a
 * worker-count override. The report starts with "Error: " and the outer message. Causes follow a
 * blank line and "Caused by:", each indented four spaces, and are numbered only when there are two
 * or more. Continuation lines of a cause line up under its text.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "error_report.hpp"

namespace ovaro {
namespace {

TEST(ErrorReport, Layouts) {
  struct Case {
    const char* name;
    ErrorChain error;
    std::string want;
  };
  const Case cases[] = {
      {"no_cause",
       {"Address already in use (os error 98)", {}},
       "Error: Address already in use (os error 98)\n"},
      {"one_cause",
       {"reading config at /x/config.toml", {"No such file or directory (os error 2)"}},
       "Error: reading config at /x/config.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"one_multi_line_cause",
       {"parsing config toml", {"TOML parse error at line 1, column 1\n  |\nmissing field `cgp`"}},
       "Error: parsing config toml\n\nCaused by:\n    TOML parse error at line 1, column 1\n      |\n"
       "    missing field `cgp`\n"},
      {"numbered_causes",
       {"outer", {"first", "second\nmore"}},
       "Error: outer\n\nCaused by:\n    0: first\n    1: second\n       more\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(c.error), c.want);
  }
}

TEST(WorkerCount, EnvironmentOverride) {
  // A null text means no override, so only a default of at least one is expected.
  EXPECT_GE(*worker_count(nullptr), 1u);
  EXPECT_EQ(*worker_count("3"), 3u);
  // Empty text, zero, a sign, blanks, words, fractions and a value too large to fit are all
  // refused.
  for (const char* bad : {"", "0", "-1", "+2", " 2", "2 ", "two", "1.5", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(worker_count(bad).has_value());
  }
}

}  // namespace
}  // namespace ovaro
