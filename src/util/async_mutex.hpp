// A mutex that a coroutine awaits without blocking its thread: the lock passes straight from the
// holder to the next waiter in arrival order, and each waiter resumes on its own executor.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovaro::util {

class AsyncMutex {
 public:
  // Releases the mutex when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) {
        m_->unlock();
      }
    }

   private:
    AsyncMutex* m_;
  };

  template <typename Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            resume(std::move(handler));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        token);
  }

  boost::asio::awaitable<Guard> lock() {
    co_await async_lock(boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  template <typename Handler>
  static void resume(Handler&& handler) {
    // Never inline: the unlocking task must not run the next holder inside its own frame.
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::blocking.never);
    ex.execute([h = std::forward<Handler>(handler)]() mutable { std::move(h)(); });
  }

  void unlock() {
    std::unique_lock lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    resume(std::move(next));
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace ovaro::util
