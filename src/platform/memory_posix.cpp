// POSIX side of handing freed memory back: glibc keeps what a burst of connections freed in its
// arenas, so a background thread asks it to return the free pages (malloc_trim) once a burst has
// closed. The loop threads only wake that thread; they never wait for the trim.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace ovaro::platform {

namespace {

// Requests that come this close together are served by one trim.
constexpr auto kGather = std::chrono::milliseconds(200);

class Releaser {
 public:
  void request() noexcept {
    try {
      std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
      {
        std::lock_guard lock(m_);
        pending_ = true;
      }
      wake_.notify_one();
    } catch (...) {
      // No thread, no trim: the memory stays with the allocator, as it would without this.
    }
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::once_flag started_;
  std::mutex m_;
  std::condition_variable wake_;
  bool pending_ = false;
};

}  // namespace

void release_free_memory() noexcept {
  // Never destroyed: the thread may run until the process ends.
  static auto* releaser = new Releaser();
  releaser->request();
}

}  // namespace ovaro::platform
