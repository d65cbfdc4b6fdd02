#include "util/unique_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace ovaro::util {
namespace {

TEST(UniqueClock, NeverRepeatsOrGoesBackward) {
  UniqueClock clock;
  struct Step {
    std::uint64_t now;
    std::uint64_t expected;
  };
  const Step steps[] = {{100, 100}, {100, 101}, {50, 102}, {200, 200}, {200, 201}, {202, 202}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(clock.next(s.now), s.expected);
  }
}

// Eight threads asking as fast as they can, so many calls fall into one clock tick.
TEST(UniqueClock, UniqueUnderEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;  // the millisecond clock runs ahead by up to 16 s here
  for (auto* source : {&unique_unix_nanos, &unique_unix_millis}) {
    std::vector<std::vector<std::uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t].reserve(kEach);
        for (int i = 0; i < kEach; ++i) {
          got[t].push_back(source());
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    std::vector<std::uint64_t> all;
    for (const auto& g : got) {
      EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  }
}

}  // namespace
}  // namespace ovaro::util
