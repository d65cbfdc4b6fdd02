#include "util/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

namespace ovaro::util {
namespace {

// Many tasks on several threads hold the lock across an await: never two inside at once, and
// every task gets its turn.
TEST(AsyncMutex, ExcludesAcrossAwaitsOnManyThreads) {
  boost::asio::thread_pool pool(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  int done = 0;  // guarded by the mutex
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          const int now = ++inside;
          int seen = max_inside.load();
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                      std::chrono::microseconds(50));
          co_await t.async_wait(boost::asio::use_awaitable);
          ++done;
          --inside;
        },
        boost::asio::use_future));
  }
  for (auto& t : tasks) {
    t.get();
  }
  pool.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(done, 200);
}

}  // namespace
}  // namespace ovaro::util
