// Removal of stale temporary editing copies and editor autosaves: one folder on demand
// (`sweep_folder`, also called by the folder editing route when storage reports its file-count
// cap), and every tracked folder in a background pass that repeats for the life of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tracked_folders.hpp"
#include "ximss.hpp"

namespace ovaro {

// True when a listed name begins with one of the two prefixes; whatever else the name holds.
[[nodiscard]] bool is_sweep_candidate(std::string_view name);

// The instant, in seconds since the Unix epoch, that a listing's YYYYMMDDTHHMMSS text names
// (UTC); nullopt when the text is shorter than 15 bytes, a field is not a decimal number, or the
// date lies before 1970. Fields are not range-checked and bytes after the 15th are ignored.
[[nodiscard]] std::optional<std::int64_t> modification_seconds(std::string_view time_modified);

// Whether a candidate goes: its time is unreadable, or it is `max_age` seconds old or older at
// `now` (a time in the future counts as age 0).
[[nodiscard]] bool is_stale(const std::optional<std::string>& time_modified, std::uint64_t now,
                            std::uint64_t max_age);

// Lists `folder`, removes its stale candidates one after the other and answers how many went. A
// listing failure is answered unchanged and removes nothing; a failed removal is logged and the
// next candidate follows.
[[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, XimssError>> sweep_folder(
    XimssClient& client, std::string folder, std::uint64_t max_age);

// The background task: waits `start_delay`, then sweeps a copy of the tracked set, pausing
// `interval` after the end of each pass. Never returns.
[[nodiscard]] boost::asio::awaitable<void> sweeper_task(std::shared_ptr<TrackedFolders> tracked,
                                                        std::shared_ptr<XimssClient> client,
                                                        std::chrono::steady_clock::duration start_delay,
                                                        std::chrono::steady_clock::duration interval,
                                                        std::uint64_t max_age);

}  // namespace ovaro
