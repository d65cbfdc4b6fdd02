/*
 * Implements the keyed lock table. lock finds or makes the entry for a key and counts the caller
 * as a user before it awaits that entry's AsyncMutex. The Guard's destructor first passes the
 * mutex on, then lowers the count, and the entry is erased when the count reaches zero.
 */
#include "util/keyed_locks.hpp"

#include <utility>

namespace ovaro::util {

KeyedLocks::Guard::Guard(KeyedLocks* table, std::string key, Entry* entry, AsyncMutex::Guard held)
    : table_(table), key_(std::move(key)), entry_(entry), held_(std::move(held)) {}

KeyedLocks::Guard::Guard(Guard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      key_(std::move(other.key_)),
      entry_(std::exchange(other.entry_, nullptr)),
      held_(std::move(other.held_)) {
  // This leaves the source with no mutex guard at all. Its null table_ already makes its
  // destructor return at once.
  other.held_.reset();
}

KeyedLocks::Guard::~Guard() {
  if (table_ == nullptr) {
    return;
  }
  // Hand the lock on first; the entry stays while the next holder counts as a user.
  held_.reset();
  table_->release(key_);
}

boost::asio::awaitable<KeyedLocks::Guard> KeyedLocks::lock(std::string key) {
  Entry* entry = nullptr;
  {
    std::lock_guard lk(mutex_);
    // The count is raised under mutex_, so no release can erase this entry before the await below.
    entry = &entries_[key];  // unordered_map nodes never move
    ++entry->users;
  }
  AsyncMutex::Guard held = co_await entry->mutex.lock();
  co_return Guard(this, std::move(key), entry, std::move(held));
}

void KeyedLocks::release(const std::string& key) {
  std::lock_guard lk(mutex_);
  const auto it = entries_.find(key);
  // Each user is counted once by lock and uncounted once here.
  if (it != entries_.end() && --it->second.users == 0) {
    entries_.erase(it);
  }
}

std::size_t KeyedLocks::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

KeyedLocks& record_locks() {
  static KeyedLocks table;
  return table;
}

}  // namespace ovaro::util
