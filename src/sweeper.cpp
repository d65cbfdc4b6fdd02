// The sweeper: which listed names are candidates, how old a candidate is, and the passes that
// remove the stale ones.
#include "sweeper.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace ovaro {

namespace asio = boost::asio;

namespace {

// The sweeper's log lines carry this target.
constexpr std::string_view kTarget = "ovaro_gateway_helper::sweeper";

// One field of the time text as a decimal integer: an optional "+" (or "-" where allowed), then
// at least one digit and nothing else.
std::optional<std::int64_t> read_field(std::string_view text, bool sign_may_be_minus) {
  bool negative = false;
  // Only the year field may take a minus sign; every field takes an optional plus.
  if (!text.empty() && (text.front() == '+' || (sign_may_be_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // The fields are at most four characters wide, so the value cannot overflow.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days-from-civil).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The year is shifted to start in March, so a leap day falls last and drops out of the month
  // arithmetic. For example, the first day of month 1 of year 1970 gives y=1969, shifted_month=10,
  // era=4, year_of_era=369, day_of_year=306 and day_of_era=135080; then 4*146097+135080-719468 is
  // 0.
  const std::int64_t y = month < 3 ? year - 1 : year;
  const std::int64_t shifted_month = month < 3 ? month + 9 : month - 3;
  // This rounds toward minus infinity, so negative years land in the right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era = 365 * year_of_era + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::uint64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch reads as 0 rather than wrapping around in the unsigned result.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

bool is_sweep_candidate(std::string_view name) {
  return name.starts_with(kTempCopyPrefix) || name.starts_with(kAutosavePrefix);
}

std::optional<std::int64_t> modification_seconds(std::string_view t) {
  // The layout is fixed: year at 0–3, month at 4–5, day at 6–7, hour at 9–10, minute at 11–12 and
  // second at 13–14. Character 8 and anything past 14 are not read.
  if (t.size() < 15) {
    return std::nullopt;
  }
  const auto year = read_field(t.substr(0, 4), true);
  const auto month = read_field(t.substr(4, 2), false);
  const auto day = read_field(t.substr(6, 2), false);
  const auto hour = read_field(t.substr(9, 2), false);
  const auto minute = read_field(t.substr(11, 2), false);
  const auto second = read_field(t.substr(13, 2), false);
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(*year, *month, *day);
  // A date before the epoch is refused, so the result is never negative and the cast in is_stale
  // keeps its value.
  if (days < 0) {
    return std::nullopt;
  }
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

bool is_stale(const std::optional<std::string>& time_modified, std::uint64_t now, std::uint64_t max_age) {
  // A missing or unreadable modification time counts as stale, so such a candidate is removed.
  const auto instant = time_modified ? modification_seconds(*time_modified) : std::nullopt;
  if (!instant) {
    return true;
  }
  const auto at = static_cast<std::uint64_t>(*instant);
  // A time in the future gives age 0, so that entry is stale only when max_age is 0.
  const std::uint64_t age = at > now ? 0 : now - at;
  return age >= max_age;
}

asio::awaitable<std::expected<std::size_t, XimssError>> sweep_folder(XimssClient& client, std::string folder,
                                                                     std::uint64_t max_age) {
  // If the listing fails, the whole folder fails and nothing is removed.
  auto entries = co_await client.file_list(folder);
  if (!entries) {
    co_return std::unexpected(std::move(entries.error()));
  }
  // One instant serves every entry of the folder and is read after the listing returns.
  const std::uint64_t now = unix_now_seconds();
  std::size_t removed = 0;
  for (const FolderEntry& entry : *entries) {
    if (!is_sweep_candidate(entry.file_name) || !is_stale(entry.time_modified, now, max_age)) {
      continue;
    }
    const std::string path = folder + "/" + entry.file_name;
    auto gone = co_await client.file_remove(path);
    // A failed removal is logged and skipped, and the pass goes on. Only successful removals
    // count.
    if (gone) {
      ++removed;
      LOG_DEBUG(kTarget, "sweeper: removed", log::display("path", path));
    } else {
      // An inline sweep ends with the request that runs it: a removal its guest cut short is no
      // storage failure.
      OVARO_LOG(gone.error().cancelled ? log::Level::Debug : log::Level::Warn, kTarget,
                "sweeper: remove failed", log::display("path", path),
                log::display("err", ximss_error_text(gone.error())));
    }
  }
  if (removed > 0) {
    LOG_INFO(kTarget, "sweeper: folder swept", log::display("folder", folder), log::num("removed", removed));
  }
  co_return removed;
}

asio::awaitable<void> sweeper_task(std::shared_ptr<TrackedFolders> tracked,
                                   std::shared_ptr<XimssClient> client,
                                   std::chrono::steady_clock::duration start_delay,
                                   std::chrono::steady_clock::duration interval, std::uint64_t max_age) {
  // The first pass waits for start_delay. Each later pass waits for interval.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(start_delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    const auto snapshot = co_await tracked->snapshot();
    if (snapshot.empty()) {
      LOG_DEBUG(kTarget, "sweeper: no tracked folders yet, skipping tick");
    } else {
      // The pass walks its own copy of the tracked set, so folders added during a pass wait for
      // the next tick.
      const std::vector<std::string> folders(snapshot.begin(), snapshot.end());
      LOG_INFO(kTarget, "sweeper: tick starting", log::num("folders", folders.size()));
      std::size_t total = 0;
      for (const std::string& folder : folders) {
        // One folder's failure is logged and does not stop the others.
        auto swept = co_await sweep_folder(*client, folder, max_age);
        if (swept) {
          total += *swept;
        } else {
          LOG_WARN(kTarget, "sweeper: folder failed", log::display("folder", folder),
                   log::display("err", ximss_error_text(swept.error())));
        }
      }
      if (total > 0) {
        LOG_INFO(kTarget, "sweeper: tick done", log::num("removed", total));
      }
    }
    // Counted from the end of the pass, so passes never overlap.
    timer.expires_after(interval);
    // The loop has no exit of its own. An error from the wait, such as cancellation, leaves it as
    // an exception from use_awaitable.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace ovaro
