#include "util/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace ovaro::util {
namespace {

namespace asio = boost::asio;

// Counts how many tasks are inside one key's critical section at once.
struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void enter() {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
};

// Tasks on one key run one at a time; tasks on different keys overlap; every entry leaves the
// table once its last task is done.
TEST(KeyedLocks, SerialisesOneKeyAndRunsKeysSideBySide) {
  asio::thread_pool pool(4);
  KeyedLocks locks;
  constexpr int kKeys = 4;
  constexpr int kTasksPerKey = 25;
  std::array<Occupancy, kKeys> per_key;
  Occupancy overall;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kKeys * kTasksPerKey; ++i) {
    const int key = i % kKeys;
    tasks.push_back(asio::co_spawn(
        pool,
        [&, key]() -> asio::awaitable<void> {
          auto guard =
              co_await locks.lock("~owner@example.test/private/ovaro-polls/" + std::to_string(key) + ".json");
          per_key[key].enter();
          overall.enter();
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
          co_await t.async_wait(asio::use_awaitable);
          --overall.inside;
          --per_key[key].inside;
        },
        asio::use_future));
  }
  for (auto& t : tasks) {
    t.get();
  }
  pool.join();
  for (const Occupancy& k : per_key) {
    EXPECT_EQ(k.most.load(), 1);
  }
  EXPECT_GT(overall.most.load(), 1);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace ovaro::util
