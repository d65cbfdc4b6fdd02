// A table of coroutine mutexes keyed by text (a record's storage path): a task holds the lock of
// one record from the read of the record to its write, so concurrent changes of one record are
// applied one after the other, while changes of different records run side by side. Entries exist
// only while some task holds or awaits them.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "util/async_mutex.hpp"

namespace ovaro::util {

class KeyedLocks {
  struct Entry {
    AsyncMutex mutex;
    std::size_t users = 0;  // tasks holding or awaiting `mutex`
  };

 public:
  // Holds one key's lock; releasing it hands the lock to the next waiter in arrival order, and the
  // last user's release removes the entry.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* table, std::string key, Entry* entry, AsyncMutex::Guard held);
    KeyedLocks* table_;
    std::string key_;
    Entry* entry_;
    std::optional<AsyncMutex::Guard> held_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits for the lock of `key`. The plain mutex inside is held only to find or make the entry.
  boost::asio::awaitable<Guard> lock(std::string key);

  // How many keys are held or awaited now.
  [[nodiscard]] std::size_t size() const;

 private:
  void release(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide table through which every change of a stored record (polls, response pages,
// photo albums) is serialised.
[[nodiscard]] KeyedLocks& record_locks();

}  // namespace ovaro::util
