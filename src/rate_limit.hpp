// Request-rate limits: one global 60-second window and, per client address, a 60-second and an
// 86400-second window. Handlers call `rate_check` once per request, before the storage calls it
// pays for (a folder save looks first whether the copy it writes is there), and answer a refusal
// themselves.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "config.hpp"

namespace ovaro {

inline constexpr std::chrono::seconds kRateMinute{60};
inline constexpr std::chrono::seconds kRateDay{86400};
// The per-address table is swept for entries whose two windows have both run out once it grows
// past this many addresses, so forged client addresses cannot grow it without limit.
inline constexpr std::size_t kPerIpPruneBound = 10'000;

// A fixed window counter; windows are not aligned to clock boundaries.
struct RateWindow {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration length;
  std::uint32_t count = 0;
};

// One step of a window at `now`: restarts it when it has run out, then admits and counts the
// request while the count is below `limit`. A refused request is not counted.
[[nodiscard]] bool window_allow(RateWindow& window, std::uint32_t limit,
                                std::chrono::steady_clock::time_point now);

// Which window refused a request.
enum class RateDenial : std::uint8_t {
  PerIpMinute = 0,  // the address's minute window is full
  PerIpDay = 1,     // the address's day window is full
  Global = 2,       // the global window is full
};

// The variant name; the upload route logs it in its `denial` field.
[[nodiscard]] std::string_view denial_text(RateDenial denial);

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The global window starts at `start` with a count of 0; the per-address table starts empty.
  // `clock` gives the current instant; tests replace it, production keeps the monotonic clock.
  RateLimiter(
      const RateLimit& limits, std::chrono::steady_clock::time_point start,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  [[nodiscard]] const RateLimit& limits() const { return limits_; }

  // A value means allowed; the error names the window that refused. Chosen over an optional
  // denial so that truth reads as "go ahead", like every other check of the house. Counts already
  // taken stay taken: a per-address refusal has used a unit of the global window, and a day
  // refusal one of the address's minute window. Blocks only on the two internal mutexes.
  [[nodiscard]] std::expected<void, RateDenial> rate_check(const boost::asio::ip::address& ip);

  // How many client addresses the per-address table holds now.
  [[nodiscard]] std::size_t tracked_addresses() const;

 private:
  struct PerIp {
    RateWindow minute;
    RateWindow day;
  };

  // Drops the entries whose two windows have both run out at `now`; such an entry answers exactly
  // like a fresh one. Called with `per_ip_mutex_` held.
  void prune(std::chrono::steady_clock::time_point now);

  RateLimit limits_;
  Clock clock_;

  std::mutex global_mutex_;
  RateWindow global_;

  mutable std::mutex per_ip_mutex_;
  // IPv4 and IPv4-mapped IPv6 compare unequal here, so they are two clients.
  std::unordered_map<boost::asio::ip::address, PerIp> per_ip_;
  // The size at which the next insertion sweeps first. After a sweep it is twice the survivors, so
  // a table full of live entries is swept once per doubling, not on every new address.
  std::size_t next_prune_at_ = kPerIpPruneBound;
};

}  // namespace ovaro
