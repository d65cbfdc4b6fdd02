/*
 * Formats UTC times as ISO date-time text. A time point is floored to whole seconds, split by
 * `civil` into a calendar day and a time of day, and written by `date_time_text`. Then "Z", or an
 * exact fraction and "+00:00", is added.
 */
#include "util/time_text.hpp"

#include <fmt/format.h>

namespace ovaro::util {

namespace {

struct Civil {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

// Flooring to days keeps times before 1970 on the right day, so `t - day` always lies in [0, 24
// h): one second before the epoch gives 1969-12-31 and 23:59:59.
Civil civil(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss<std::chrono::seconds>{t - day}};
}

std::string date_time_text(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                     c.time.hours().count(), c.time.minutes().count(), c.time.seconds().count());
}

}  // namespace

std::string utc_seconds_text(std::chrono::system_clock::time_point t) {
  return date_time_text(civil(std::chrono::floor<std::chrono::seconds>(t))) + "Z";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  std::string out = date_time_text(civil(seconds));
  // The fewest digits that hold the fraction exactly: 120000000 ns prints ".120", 120500000 ns
  // prints ".120500" and 120500001 ns prints all nine. Zero adds nothing.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

}  // namespace ovaro::util
