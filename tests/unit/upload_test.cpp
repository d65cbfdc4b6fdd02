/*
 * Tests numbered_candidate, which puts "-n" before the last dot of a file name, or at the end when
 * the name has no dot or ends in one. It also tests next_upload_id, whose ids are "gw-", the
 * process id, "-" and a counter that grows by one per call.
 */
#include "handlers/upload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"

namespace ovaro::handlers {
namespace {

TEST(Upload, NumberedCandidates) {
  struct Row {
    std::string_view base;
    unsigned n;
    std::string_view candidate;
  };
  const Row rows[] = {
      {"report.pdf", 1, "report-1.pdf"},
      {"report.pdf", 99, "report-99.pdf"},
      {"archive.tar.gz", 1, "archive.tar-1.gz"},
      {"README", 2, "README-2"},
      {"notes.", 1, "notes.-1"},
      {"a.b.", 3, "a.b.-3"},
      {"x.y", 10, "x-10.y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    EXPECT_EQ(numbered_candidate(row.base, row.n), row.candidate);
  }
}

TEST(Upload, IdsCarryTheProcessIdAndCountUp) {
  const std::string prefix = "gw-" + std::to_string(platform::process_id()) + "-";
  const std::string first = next_upload_id();
  const std::string second = next_upload_id();
  ASSERT_TRUE(first.starts_with(prefix));
  ASSERT_TRUE(second.starts_with(prefix));
  EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
  // The counter part is at least 1, so ids never carry 0.
  EXPECT_GE(std::stoull(first.substr(prefix.size())), 1u);
}

}  // namespace
}  // namespace ovaro::handlers
