/*
 * Hands out time stamps that strictly increase within each clock. The system clock is read in the
 * wanted unit and clamped to 0 before the epoch. The reading then passes through a static
 * UniqueClock whose floor rises past each value given.
 */
#include "util/unique_time.hpp"

#include <algorithm>
#include <chrono>

namespace ovaro::util {

namespace {

template <class Unit>
std::uint64_t unix_now() noexcept {
  const auto since =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace

std::uint64_t UniqueClock::next(std::uint64_t now) noexcept {
  std::uint64_t floor = floor_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t value = std::max(now, floor);
    // A failed exchange reloads `floor` and the loop retries. Example: floor 1000 and now 990
    // return 1000 and leave 1001.
    if (floor_.compare_exchange_weak(floor, value + 1, std::memory_order_relaxed)) {
      return value;
    }
  }
}

std::uint64_t unique_unix_nanos() noexcept {
  static UniqueClock clock;
  return clock.next(unix_now<std::chrono::nanoseconds>());
}

std::uint64_t unique_unix_millis() noexcept {
  static UniqueClock clock;
  return clock.next(unix_now<std::chrono::milliseconds>());
}

}  // namespace ovaro::util
