#include "app/runtime.hpp"

#include <thread>

namespace ovaro {

Runtime::Runtime(std::size_t workers) {
  workers_.reserve(workers);
  guards_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*workers_.back()));
  }
  for (auto& ctx : workers_) {
    // Never joined: the process ends through _exit, never by leaving main.
    std::thread([c = ctx.get()] { c->run(); }).detach();
  }
}

boost::asio::any_io_executor Runtime::next_executor() {
  const auto i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->get_executor();
}

}  // namespace ovaro
