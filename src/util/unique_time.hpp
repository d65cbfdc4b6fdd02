// Time-based identifiers that stay unique within the process however close together they are
// asked for: each clock hands out max(now, previous + 1), so two requests in one clock tick get
// two values and the values never go backwards. Upload ids, temporary-copy names and synthetic
// guest addresses are built from them.
#pragma once

#include <atomic>
#include <cstdint>

namespace ovaro::util {

// One counter; `next` is lock-free and safe from any thread.
class UniqueClock {
 public:
  // max(now, last + 1) for every call after the first; `now` itself for the first.
  [[nodiscard]] std::uint64_t next(std::uint64_t now) noexcept;

 private:
  std::atomic<std::uint64_t> floor_{0};  // the smallest value the next call may return
};

// Nanoseconds since the Unix epoch (0 when the clock reads before it), unique in the process.
[[nodiscard]] std::uint64_t unique_unix_nanos() noexcept;

// Milliseconds since the Unix epoch (0 when the clock reads before it), unique in the process.
[[nodiscard]] std::uint64_t unique_unix_millis() noexcept;

}  // namespace ovaro::util
