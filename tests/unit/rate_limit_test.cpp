/*
 * Tests for RateLimiter, which admits or refuses each request by client address using a
 * per-address minute window, a per-address day window and one global minute window. They also test
 * window_allow, the step each window uses. A FakeClock gives the limiter a settable time, so each
 * step places a check at a chosen second after start-up. Further tests fill the address table past
 * kPerIpPruneBound to see when expired entries are swept, and run one limiter from eight threads
 * to check that no limit is exceeded.
 */
#include "rate_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovaro {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;
using Outcome = std::optional<RateDenial>;  // nullopt: allowed

// A limit that no test reaches, which switches that check off.
constexpr std::uint32_t kNoLimit = std::numeric_limits<std::uint32_t>::max();
const TimePoint kStart = TimePoint{} + std::chrono::hours(1000);

// The limiter's clock, moved by the test; read from many threads in the concurrency test.
struct FakeClock {
  std::atomic<TimePoint> now{kStart};
  void set(seconds since_start) { now = kStart + since_start; }
  // The returned function keeps a pointer to this clock, so each test declares the clock before
  // the limiter that uses it.
  RateLimiter::Clock fn() {
    return [this] { return now.load(); };
  }
};

// Turns the result into an optional so rows can compare with nullopt for allowed.
Outcome outcome(const std::expected<void, RateDenial>& r) {
  return r ? Outcome{} : Outcome{r.error()};
}

boost::asio::ip::address ip(const std::string& text) {
  return boost::asio::ip::make_address(text);
}

// A distinct IPv6 address per index.
boost::asio::ip::address ip_n(std::uint32_t n) {
  // Puts n big-endian into the last four bytes after a fixed prefix, so each 32-bit n gives its
  // own address.
  boost::asio::ip::address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8};
  b[12] = static_cast<unsigned char>(n >> 24);
  b[13] = static_cast<unsigned char>(n >> 16);
  b[14] = static_cast<unsigned char>(n >> 8);
  b[15] = static_cast<unsigned char>(n);
  return boost::asio::ip::address_v6(b);
}

// window_allow restarts a window once now is at least its length past the start, setting the start
// to now and the count to one. Otherwise it counts and admits only while below the limit. Example:
// count 2 at limit 2 is refused at 59 s, but at 95 s the window restarts at 95 with count 1. A
// time before the start counts as no time elapsed.
TEST(WindowAllow, StepsTheWindow) {
  struct Case {
    std::string name;
    std::uint32_t limit;
    std::uint32_t count;
    seconds now;  // relative to the window's start
    bool allowed;
    std::uint32_t count_after;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"limit 0 refuses a fresh window", 0, 0, seconds(0), false, 0, false},
      {"below the limit counts", 2, 1, seconds(59), true, 2, false},
      {"full window refuses without counting", 2, 2, seconds(59), false, 2, false},
      {"restarts at exactly its length", 2, 2, seconds(60), true, 1, true},
      {"restarts late, not aligned", 2, 2, seconds(95), true, 1, true},
      {"an earlier instant counts as no time", 2, 2, seconds(-120), false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateWindow w{kStart, kRateMinute, c.count};
    EXPECT_EQ(window_allow(w, c.limit, kStart + c.now), c.allowed);
    EXPECT_EQ(w.count, c.count_after);
    EXPECT_EQ(w.start, c.restarted ? kStart + c.now : kStart);
  }
}

TEST(RateDenialText, IsTheVariantName) {
  EXPECT_EQ(denial_text(RateDenial::PerIpMinute), "PerIpMinute");
  EXPECT_EQ(denial_text(RateDenial::PerIpDay), "PerIpDay");
  EXPECT_EQ(denial_text(RateDenial::Global), "Global");
}

// The checks run in a set order: global window, then the address's minute window, then its day
// window. A global refusal creates no address entry, while a minute refusal still uses a global
// slot. Worked, with limits 2, 3 and 100: two checks pass at 0 and two fail on the minute. At 60
// the minute window restarts and the day count reaches 3. The next check passes the minute but
// fails the day, and the last fails the minute because that day refusal had counted in it.
TEST(RateCheck, Scenarios) {
  constexpr auto kMin = RateDenial::PerIpMinute;
  constexpr auto kDay = RateDenial::PerIpDay;
  constexpr auto kGlobal = RateDenial::Global;
  constexpr Outcome kOk{};
  struct Step {
    int at;  // seconds since start-up
    std::string ip;
    Outcome expected;
  };
  struct Case {
    std::string name;
    RateLimit limits;  // per_ip_per_minute, per_ip_per_day, global_per_minute
    std::vector<Step> steps;
    std::size_t tracked_after;
  };
  const std::string a = "192.0.2.1";
  const std::string b = "192.0.2.2";
  const std::string c = "192.0.2.3";
  const std::vector<Case> cases = {
      {"global limit 0 refuses all and leaves no entry",
       {5, 5, 0},
       {{0, a, kGlobal}, {0, a, kGlobal}, {120, b, kGlobal}},
       0},
      {"per-ip minute limit 0 refuses all yet uses the global window",
       {0, 5, 2},
       {{0, a, kMin}, {0, b, kMin}, {0, c, kGlobal}},
       2},
      {"third in the minute refused; the window runs from the first check, anew at exactly 60 s",
       {2, 100, 100},
       {{10, a, kOk}, {40, a, kOk}, {69, a, kMin}, {70, a, kOk}, {70, a, kOk}, {71, a, kMin}},
       1},
      {"minute refusals spare the day window; a day refusal used the minute window",
       {2, 3, 100},
       {{0, a, kOk}, {0, a, kOk}, {0, a, kMin}, {0, a, kMin}, {60, a, kOk}, {60, a, kDay}, {60, a, kMin}},
       1},
      {"the first global window runs from start-up",
       {100, 100, 2},
       {{59, a, kOk}, {59, b, kOk}, {59, c, kGlobal}, {60, c, kOk}},
       3},
      {"addresses are independent but share the global window",
       {1, 100, 3},
       {{0, a, kOk}, {0, a, kMin}, {0, b, kOk}, {0, c, kGlobal}},
       2},
      {"IPv4 and IPv4-mapped IPv6 are two clients",
       {1, 100, 100},
       {{0, a, kOk}, {0, "::ffff:" + a, kOk}, {0, a, kMin}, {0, "::ffff:" + a, kMin}},
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    RateLimiter limiter(tc.limits, kStart, clock.fn());
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      const auto& s = tc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      clock.set(seconds(s.at));
      EXPECT_EQ(outcome(limiter.rate_check(ip(s.ip))), s.expected);
    }
    EXPECT_EQ(limiter.tracked_addresses(), tc.tracked_after);
  }
}

// Before the last insert, the table holds exactly kPerIpPruneBound addresses. A sweep drops only
// entries whose minute and day windows have both run out. The ip_n entries began at start-up, so
// their day has ended; day_user's day began a second later, and minute_user's windows began at
// kRateDay. Three entries remain, and the two kept ones still refuse on the counts they had.
TEST(RateCheckPrune, PastTheBoundExpiredEntriesGoAndLiveOnesKeepTheirCounts) {
  FakeClock clock;
  RateLimiter limiter({3, 5, kNoLimit}, kStart, clock.fn());
  const auto day_user = ip("198.51.100.1");
  const auto minute_user = ip("198.51.100.2");

  // Entries whose windows will both have run out a day later.
  for (std::uint32_t i = 0; i < kPerIpPruneBound - 2; ++i) {
    ASSERT_TRUE(limiter.rate_check(ip_n(i)));
  }
  // Five requests over two minutes fill a day window that is still open a day after start-up.
  clock.set(seconds(1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limiter.rate_check(day_user));
  }
  clock.set(seconds(61));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(limiter.rate_check(day_user));
  }
  clock.set(kRateDay);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(limiter.rate_check(minute_user));
  }
  ASSERT_EQ(limiter.tracked_addresses(), kPerIpPruneBound);

  // One more address takes the table past the bound.
  EXPECT_TRUE(limiter.rate_check(ip_n(kPerIpPruneBound)));
  EXPECT_EQ(limiter.tracked_addresses(), 3u);
  EXPECT_EQ(outcome(limiter.rate_check(day_user)), RateDenial::PerIpDay);
  EXPECT_TRUE(limiter.rate_check(minute_user));
  EXPECT_EQ(outcome(limiter.rate_check(minute_user)), RateDenial::PerIpMinute);
}

// After a sweep that frees nothing, the next one waits until the table grows past twice the bound.
// At kRateDay every entry has expired, yet one insert only grows the table. Past twice the bound,
// at 2 × kRateDay, every entry but the new one goes.
TEST(RateCheckPrune, ASweepThatFreesNothingWaitsForTheTableToDouble) {
  FakeClock clock;
  RateLimiter limiter({kNoLimit, kNoLimit, kNoLimit}, kStart, clock.fn());
  std::uint32_t next = 0;
  auto add_until = [&](std::size_t size) {
    while (limiter.tracked_addresses() < size) {
      ASSERT_TRUE(limiter.rate_check(ip_n(next++)));
    }
  };

  add_until(kPerIpPruneBound + 1);  // swept once, all live
  clock.set(kRateDay);              // now every entry has run out
  ASSERT_TRUE(limiter.rate_check(ip_n(next++)));
  EXPECT_EQ(limiter.tracked_addresses(), kPerIpPruneBound + 2);
  add_until(2 * kPerIpPruneBound);
  clock.set(2 * kRateDay);
  ASSERT_TRUE(limiter.rate_check(ip_n(next++)));
  EXPECT_EQ(limiter.tracked_addresses(), 1u);
}

TEST(RateCheckConcurrency, NeverAdmitsMoreThanALimit) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 1000;
  struct Case {
    std::string name;
    bool own_address;  // each thread its own address, or all one
    RateLimit limits;
    int allowed;
    int per_ip_minute;
    int global;
  };
  // Worked numbers: all 8000 calls fall in one instant. With one address, the global window admits
  // 500, of which 300 pass the address's minute limit and 200 fail it, and 7500 fail globally.
  const std::vector<Case> cases = {
      {"one address", false, {300, 1000, 500}, 300, 200, kThreads * kCallsPerThread - 500},
      {"an address per thread",
       true,
       {100, 1000, kNoLimit},
       kThreads * 100,
       kThreads * (kCallsPerThread - 100),
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    RateLimiter limiter(tc.limits, kStart, clock.fn());
    std::atomic<int> allowed{0};
    std::atomic<int> per_ip_minute{0};
    std::atomic<int> other{0};
    std::atomic<int> global{0};
    // The latch holds each thread until all are ready, so their calls overlap.
    std::latch go(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const auto addr = ip_n(tc.own_address ? static_cast<std::uint32_t>(t) : 0);
          go.arrive_and_wait();
          for (int i = 0; i < kCallsPerThread; ++i) {
            const auto r = outcome(limiter.rate_check(addr));
            auto& counter = !r                              ? allowed
                            : *r == RateDenial::PerIpMinute ? per_ip_minute
                            : *r == RateDenial::Global      ? global
                                                            : other;
            ++counter;
          }
        });
      }
    }
    // The jthreads join when their vector leaves scope, so every counter is final here.
    EXPECT_EQ(allowed, tc.allowed);
    EXPECT_EQ(per_ip_minute, tc.per_ip_minute);
    EXPECT_EQ(global, tc.global);
    EXPECT_EQ(other, 0);
  }
}

}  // namespace
}  // namespace ovaro
