// The two UTC time texts that records and replies carry: whole seconds with "Z" (response
// entries) and RFC 3339 with the shortest exact fraction and "+00:00" (WOPI saves, poll
// resolutions and self-invitations).
#pragma once

#include <chrono>
#include <string>

namespace ovaro::util {

// "2025-03-07T09:05:00Z": whole seconds (the fraction dropped toward the past), the year
// zero-padded to at least four digits.
[[nodiscard]] std::string utc_seconds_text(std::chrono::system_clock::time_point t);

// "2025-03-07T09:05:00.123+00:00": the fraction in 3, 6 or 9 digits, the fewest that hold it
// exactly, and none when it is zero; the offset always "+00:00".
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace ovaro::util
