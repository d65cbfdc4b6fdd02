/*
 * Checks utc_seconds_text and rfc3339_utc against one table of time points. The seconds form drops
 * any fraction and ends in Z. The RFC 3339 form ends in "+00:00" and adds a fraction only when it
 * is nonzero, using 3, 6 or 9 digits as the value needs, such as ".120", ".123456" or
 * ".000000001".
 */
#include "util/time_text.hpp"

#include <gtest/gtest.h>

namespace ovaro::util {
namespace {

TEST(TimeText, BothForms) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / March / 7} + hours{9} + minutes{5};
  struct Row {
    system_clock::time_point t;
    const char* seconds;
    const char* rfc3339;
  };
  const Row rows[] = {
      {base, "2025-03-07T09:05:00Z", "2025-03-07T09:05:00+00:00"},
      {base + milliseconds{120}, "2025-03-07T09:05:00Z", "2025-03-07T09:05:00.120+00:00"},
      {base + microseconds{123456}, "2025-03-07T09:05:00Z", "2025-03-07T09:05:00.123456+00:00"},
      {base + nanoseconds{1}, "2025-03-07T09:05:00Z", "2025-03-07T09:05:00.000000001+00:00"},
      {base + milliseconds{999}, "2025-03-07T09:05:00Z", "2025-03-07T09:05:00.999+00:00"},
      {sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500},
       "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500+00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rfc3339);
    EXPECT_EQ(utc_seconds_text(row.t), row.seconds);
    EXPECT_EQ(rfc3339_utc(row.t), row.rfc3339);
  }
}

}  // namespace
}  // namespace ovaro::util
