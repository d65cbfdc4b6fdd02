#include "sweeper.hpp"

#include <gtest/gtest.h>

namespace ovaro {
namespace {

TEST(Sweeper, CandidatesCarryOneOfTheTwoPrefixes) {
  const std::pair<std::string_view, bool> cases[] = {
      {".ovaro-tmp-1-a.docx", true}, {".ovaro-autosave-x", true}, {".ovaro-tmp-", true},
      {"report.docx", false},        {".ovaro-tmp", false},       {".ovaro-autosave", false},
      {"x.ovaro-tmp-1", false},      {".OVARO-TMP-1-a", false},   {"", false},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_sweep_candidate(name), want);
  }
}

TEST(Sweeper, ModificationTimeOfTheListing) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"19700101T000000", 0},
      {"20250101T120000", 1735732800},
      {"20240229T235959", 1709251199},
      {"20250101X120000", 1735732800},       // byte 8 is not examined
      {"20250101T120000.123Z", 1735732800},  // bytes after the 15th are ignored
      {"2025+1+1T+1+0+0", 1735693200},       // "+" may lead every field
      {"+025+1+1T+0+0+0", std::nullopt},     // year 25: before 1970
      {"+2025+1+1T+1+0+0", std::nullopt},    // the year is bytes 0-3, so the month reads "5+"
      {"20251301T000000", 1767225600},       // no range test: month 13 is January of the next year
      {"20250100T000000", 1735603200},       // day 0 is the last day of the previous month
      {"2025010", std::nullopt},             // shorter than 15 bytes
      {"2025O101T120000", std::nullopt},     // a letter O
      {"19691231T235959", std::nullopt},     // before 1970
      {"-001", std::nullopt},                // too short
      {"-0010101T000000", std::nullopt},     // negative year: before 1970
      {"2025+-01T000000", std::nullopt},     // "-" only in the year
      {"2025 101T000000", std::nullopt},     // a blank is no digit
      {"++250101T000000", std::nullopt},     // one sign only
      {"2025+101T00000+", std::nullopt},     // a sign after a digit
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(modification_seconds(text), want);
  }
}

TEST(Sweeper, StaleCandidates) {
  constexpr std::uint64_t kNoon = 1735732800;  // 2025-01-01T12:00:00Z
  struct Case {
    const char* label;
    std::optional<std::string> time;
    std::uint64_t now;
    std::uint64_t max_age;
    bool stale;
  };
  const Case cases[] = {
      {"one second younger than the limit stays", "20250101T120000", kNoon + 3599, 3600, false},
      {"exactly the limit goes", "20250101T120000", kNoon + 3600, 3600, true},
      {"older goes", "20250101T120000", kNoon + 7200, 3600, true},
      {"no time goes", std::nullopt, kNoon, 3600, true},
      {"short time goes", "2025010", kNoon, 3600, true},
      {"unreadable time goes", "2025O101T120000", kNoon, 3600, true},
      {"time before 1970 goes", "19691231T235959", kNoon, 3600, true},
      {"future time stays", "20300101T000000", kNoon, 3600, false},
      {"future time goes with max_age 0", "20300101T000000", kNoon, 0, true},
      {"any readable time goes with max_age 0", "20250101T120000", kNoon, 0, true},
      {"clock before the epoch reads 0", "19700101T000000", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_stale(c.time, c.now, c.max_age), c.stale);
  }
}

}  // namespace
}  // namespace ovaro
