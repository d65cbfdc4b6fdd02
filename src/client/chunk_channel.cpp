#include "client/chunk_channel.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovaro::client {

namespace net = boost::asio;

namespace detail {

// A parked coroutine, and the claim on its loop that keeps the loop running while it waits. Kept in
// an optional and only ever constructed or reset: Boost 1.81's move assignment of
// any_completion_handler recurses without end.
template <typename Signature>
struct Waiter {
  template <typename Handler>
  explicit Waiter(Handler&& h)
      : work(net::prefer(net::get_associated_executor(h), net::execution::outstanding_work.tracked)),
        handler(std::forward<Handler>(h)) {}

  net::any_completion_executor work;
  net::any_completion_handler<Signature> handler;
};

struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  const std::size_t capacity;
  std::deque<ChunkItem> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  // A sender waiting on a full channel, and the item it brings.
  std::optional<ChunkItem> pending;
  std::optional<Waiter<void(bool)>> send_waiter;
  // A receiver waiting on an empty channel; it gets an item, or nothing at the end.
  std::optional<Waiter<void(std::optional<ChunkItem>)>> receive_waiter;
};

}  // namespace detail

namespace {

using detail::ChannelState;
using Next = std::expected<std::optional<std::string>, ClientError>;

// Completes a waiter on its own loop, never inside the caller's frame: the two ends may run on
// different threads, and resuming inline would run the other end on ours.
template <typename Handler, typename... Args>
void resume(Handler handler, Args&&... args) {
  auto ex = net::prefer(net::get_associated_executor(handler), net::execution::blocking.never);
  ex.execute([h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

template <typename Signature, typename Handler>
void park(std::optional<detail::Waiter<Signature>>& slot, Handler&& handler) {
  slot.emplace(std::forward<Handler>(handler));
}

// Empties the slot and resumes the coroutine parked there; the claim on its loop ends only once
// the resumption is queued. Call without the lock.
template <typename Signature, typename... Args>
void wake(std::optional<detail::Waiter<Signature>> waiter, Args&&... args) {
  resume(std::move(waiter->handler), std::forward<Args>(args)...);
}

template <typename Signature>
std::optional<detail::Waiter<Signature>> unpark(std::optional<detail::Waiter<Signature>>& slot) {
  std::optional<detail::Waiter<Signature>> waiter(std::move(slot));
  slot.reset();
  return waiter;
}

Next as_next(ChunkItem item) {
  if (!item) {
    return std::unexpected(std::move(item.error()));
  }
  return std::optional<std::string>(std::move(*item));
}

enum class Offer { Taken, Gone, Full };

// Puts the item where it goes next: to a waiting receiver, or into the queue if there is room.
// Called with the lock held; releases it before waking anyone.
Offer offer(ChannelState& st, std::unique_lock<std::mutex>& lk, ChunkItem& item) {
  if (st.receiver_gone) {
    return Offer::Gone;
  }
  if (st.receive_waiter) {
    auto waiter = unpark(st.receive_waiter);
    lk.unlock();
    wake(std::move(waiter), std::optional<ChunkItem>(std::move(item)));
    return Offer::Taken;
  }
  if (st.items.size() < st.capacity) {
    st.items.push_back(std::move(item));
    return Offer::Taken;
  }
  return Offer::Full;
}

// Takes the oldest waiting item and lets a blocked sender move its item in. Lock held on entry.
std::optional<ChunkItem> take(ChannelState& st, std::unique_lock<std::mutex>& lk) {
  if (st.items.empty() && !st.pending) {
    return std::nullopt;
  }
  ChunkItem item;
  if (st.items.empty()) {
    item = std::move(*st.pending);
  } else {
    item = std::move(st.items.front());
    st.items.pop_front();
    if (st.pending) {
      st.items.push_back(std::move(*st.pending));
    }
  }
  if (st.pending) {
    st.pending.reset();
    auto waiter = unpark(st.send_waiter);
    lk.unlock();
    wake(std::move(waiter), true);
  }
  return item;
}

}  // namespace

ChunkSender::ChunkSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

ChunkSender& ChunkSender::operator=(ChunkSender&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

ChunkSender::~ChunkSender() {
  close();
}

void ChunkSender::close() {
  if (!state_) {
    return;
  }
  auto st = std::move(state_);
  std::unique_lock lk(st->m);
  st->sender_gone = true;
  if (st->receive_waiter) {
    auto waiter = unpark(st->receive_waiter);
    lk.unlock();
    wake(std::move(waiter), std::optional<ChunkItem>());
  }
}

net::awaitable<bool> ChunkSender::send(ChunkItem item) {
  auto st = state_;
  if (!st) {
    co_return false;
  }
  {
    std::unique_lock lk(st->m);
    switch (offer(*st, lk, item)) {
      case Offer::Taken:
        co_return true;
      case Offer::Gone:
        co_return false;
      case Offer::Full:
        break;
    }
  }
  // The initiation captures plain pointers: g++ 12 destroys a lambda temporary inside co_await
  // twice, which would release a captured shared_ptr twice. `st` keeps the state alive.
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(bool)>(
      [st = st.get(), &item](auto handler) {
        std::unique_lock lk(st->m);
        switch (offer(*st, lk, item)) {
          case Offer::Taken:
            if (lk.owns_lock()) {
              lk.unlock();
            }
            resume(std::move(handler), true);
            return;
          case Offer::Gone:
            lk.unlock();
            resume(std::move(handler), false);
            return;
          case Offer::Full:
            st->pending.emplace(std::move(item));
            park(st->send_waiter, std::move(handler));
            return;
        }
      },
      net::use_awaitable);
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

ChunkReceiver::~ChunkReceiver() {
  std::unique_lock lk(state_->m);
  state_->receiver_gone = true;
  state_->items.clear();
  state_->pending.reset();
  if (state_->send_waiter) {
    auto waiter = unpark(state_->send_waiter);
    lk.unlock();
    wake(std::move(waiter), false);
  }
}

net::awaitable<Next> ChunkReceiver::next() {
  auto st = state_;
  {
    std::unique_lock lk(st->m);
    if (auto item = take(*st, lk)) {
      co_return as_next(std::move(*item));
    }
    if (st->sender_gone) {
      co_return std::optional<std::string>();
    }
  }
  auto item = co_await net::async_initiate<decltype(net::use_awaitable), void(std::optional<ChunkItem>)>(
      [st = st.get()](auto handler) {
        std::unique_lock lk(st->m);
        if (auto item = take(*st, lk)) {
          if (lk.owns_lock()) {
            lk.unlock();
          }
          resume(std::move(handler), std::move(item));
          return;
        }
        if (st->sender_gone) {
          lk.unlock();
          resume(std::move(handler), std::optional<ChunkItem>());
          return;
        }
        park(st->receive_waiter, std::move(handler));
      },
      net::use_awaitable);
  if (!item) {
    co_return std::optional<std::string>();
  }
  co_return as_next(std::move(*item));
}

std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState>(capacity);
  return {ChunkSender(state), std::make_unique<ChunkReceiver>(state)};
}

}  // namespace ovaro::client
