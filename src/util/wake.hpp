// Waking a coroutine that waits for work of other tasks on its own event loop: a timer that never
// expires by itself, cancelled by whoever changed the state the waiter looks at.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovaro::util {

// Waits until another party cancels `timer`, or the waiting coroutine is cancelled. Wakers change
// state first and waiters re-check it, so a wake-up that finds nobody waiting is never needed: the
// waker and the waiter run on one thread (each event loop has one). Not a coroutine of its own: a
// waiting task holds no frame for it.
inline auto wait_for_wake(boost::asio::steady_timer& timer) {
  timer.expires_at(boost::asio::steady_timer::time_point::max());
  return timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace ovaro::util
