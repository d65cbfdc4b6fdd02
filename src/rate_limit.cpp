// Request-rate limits: the window step, the global window and the per-address table, each under
// its own mutex, never held together.
#include "rate_limit.hpp"

#include <algorithm>
#include <utility>

namespace ovaro {
namespace {

// An instant taken before another thread restarted the window counts as no time elapsed.
bool run_out(const RateWindow& window, std::chrono::steady_clock::time_point now) {
  return now > window.start && now - window.start >= window.length;
}

}  // namespace

bool window_allow(RateWindow& window, std::uint32_t limit, std::chrono::steady_clock::time_point now) {
  if (run_out(window, now)) {
    window.start = now;
    window.count = 0;
  }
  if (window.count < limit) {
    ++window.count;
    return true;
  }
  return false;
}

std::string_view denial_text(RateDenial denial) {
  switch (denial) {
    case RateDenial::PerIpMinute:
      return "PerIpMinute";
    case RateDenial::PerIpDay:
      return "PerIpDay";
    case RateDenial::Global:
      return "Global";
  }
  return "Unknown";
}

RateLimiter::RateLimiter(const RateLimit& limits, std::chrono::steady_clock::time_point start, Clock clock)
    : limits_(limits), clock_(std::move(clock)), global_{start, kRateMinute, 0} {}

std::expected<void, RateDenial> RateLimiter::rate_check(const boost::asio::ip::address& ip) {
  {
    std::lock_guard lock(global_mutex_);
    if (!window_allow(global_, limits_.global_per_minute, clock_())) {
      return std::unexpected(RateDenial::Global);
    }
  }

  std::lock_guard lock(per_ip_mutex_);
  const auto now = clock_();
  auto it = per_ip_.find(ip);
  if (it == per_ip_.end()) {
    if (per_ip_.size() >= next_prune_at_) {
      prune(now);
    }
    it = per_ip_.try_emplace(ip, PerIp{{now, kRateMinute, 0}, {now, kRateDay, 0}}).first;
  }
  if (!window_allow(it->second.minute, limits_.per_ip_per_minute, now)) {
    return std::unexpected(RateDenial::PerIpMinute);
  }
  if (!window_allow(it->second.day, limits_.per_ip_per_day, now)) {
    return std::unexpected(RateDenial::PerIpDay);
  }
  return {};
}

std::size_t RateLimiter::tracked_addresses() const {
  std::lock_guard lock(per_ip_mutex_);
  return per_ip_.size();
}

void RateLimiter::prune(std::chrono::steady_clock::time_point now) {
  // Both windows run out means the next check would restart both at count 0: the state a fresh
  // entry starts in.
  std::erase_if(per_ip_, [now](const auto& entry) {
    return run_out(entry.second.minute, now) && run_out(entry.second.day, now);
  });
  next_prune_at_ = std::max(kPerIpPruneBound, 2 * per_ip_.size());
}

}  // namespace ovaro
