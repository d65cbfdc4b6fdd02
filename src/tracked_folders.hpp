// The folders in which a folder editing session was ever started, so the sweeper knows where
// temporary copies may lie, and the state file that keeps them across restarts (one folder storage
// path per line, only ever appended to).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "util/async_mutex.hpp"

namespace ovaro {

class TrackedFolders {
 public:
  TrackedFolders(std::string state_path, std::unordered_set<std::string> folders)
      : state_path_(std::move(state_path)), folders_(std::move(folders)) {}

  [[nodiscard]] const std::string& state_path() const { return state_path_; }

  // Adds a folder; the first time, also appends it to the state file. Troubles with the file are
  // logged and the folder stays tracked in memory. A folder path that `is_trackable_folder`
  // refuses (an empty, "." or ".." segment, or a control character, which would split the state
  // file's line) is logged and not kept. True when the folder is tracked.
  boost::asio::awaitable<bool> remember_folder(std::string folder);

  // A copy of the set, for one sweeper pass.
  boost::asio::awaitable<std::unordered_set<std::string>> snapshot();

 private:
  std::string state_path_;
  util::AsyncMutex mutex_;
  std::unordered_set<std::string> folders_;
};

// True when `folder` names one folder one way only: not empty, no "/"-separated segment empty,
// "." or "..", and no control character, U+FFFE or U+FFFF. Two spellings of one folder would be
// two entries, swept twice.
[[nodiscard]] bool is_trackable_folder(std::string_view folder);

// The folders named by a state file's text: lines split at LF (a CR before it dropped), each
// taken as written, empty lines skipped, repeats counted once, lines that `is_trackable_folder`
// refuses left out.
[[nodiscard]] std::unordered_set<std::string> parse_tracked_folders(std::string_view text);

// Reads the state file named by `sweeper.state_path`; a missing, unreadable or non-UTF-8 file
// gives an empty set.
[[nodiscard]] std::shared_ptr<TrackedFolders> load_tracked_folders(const Config& config);

}  // namespace ovaro
