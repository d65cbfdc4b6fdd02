// The asynchronous runtime: one event loop per worker thread (connections are spread over them
// round-robin, so a connection's work stays on one thread), plus the main thread's own loop for
// start-up and the accept loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ovaro {

class Runtime {
 public:
  // Starts `workers` threads; a thread that cannot be started throws std::system_error.
  explicit Runtime(std::size_t workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next worker loop, round-robin.
  [[nodiscard]] boost::asio::any_io_executor next_executor();
  // The loop the main thread runs.
  [[nodiscard]] boost::asio::io_context& main_context() { return main_; }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  boost::asio::io_context main_{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<Guard> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ovaro
