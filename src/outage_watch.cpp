#include "outage_watch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"

namespace ovaro {

std::optional<std::string> left_unanswered(std::string_view peer, std::chrono::steady_clock::time_point since,
                                           std::chrono::steady_clock::duration bound) {
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - since;
  if (waited < bound) {
    return std::nullopt;
  }
  return fmt::format("{} did not answer for {:.1f} s; cancelled", peer, waited.count());
}

void OutageWatch::begin(Clock::time_point now, Clock::time_point last_heard) {
  std::lock_guard lk(mutex_);
  // A new stretch after a pause, when the mail server has sent anything since the stretch began
  // or the pause was long: a command that a guest gave up long ago says nothing of now, and the
  // time nothing was asked of a mail server that answers is no silence of its.
  if (asked_since_ && waiting_ == 0 && !silent_since_ &&
      (last_heard >= *asked_since_ || now - idle_since_ > bound_)) {
    asked_since_.reset();
  }
  if (!asked_since_) {
    asked_since_ = now;
  }
  ++waiting_;
}

void OutageWatch::end(Clock::time_point now) {
  std::lock_guard lk(mutex_);
  if (waiting_ > 0 && --waiting_ == 0) {
    idle_since_ = now;
  }
}

OutageWatch::Report OutageWatch::check(Clock::time_point now, Clock::time_point last_heard) {
  std::lock_guard lk(mutex_);
  if (silent_since_ && last_heard > *silent_since_) {
    const Report answered{Report::Kind::AnswersAgain, last_heard - *silent_since_, waiting_};
    silent_since_.reset();
    return answered;
  }
  if (waiting_ == 0 || !asked_since_) {
    return {};
  }
  const Clock::time_point silent_from = std::max(*asked_since_, last_heard);
  if (now - silent_from < bound_) {
    return {};
  }
  if (!silent_since_) {
    silent_since_ = silent_from;
  } else if (now - reported_at_ < repeat_) {
    return {};
  }
  reported_at_ = now;
  return {Report::Kind::Silent, now - *silent_since_, waiting_};
}

void OutageWatch::log(const Report& report, std::string_view target, std::string_view peer,
                      std::string_view waiting) {
  const double seconds = std::chrono::duration<double>(report.silent_for).count();
  switch (report.kind) {
    case Report::Kind::None:
      break;
    case Report::Kind::Silent:
      LOG_WARN(target, fmt::format("{} has not answered for {:.0f} s; {} {} waiting", peer, seconds,
                                   report.waiting, waiting));
      break;
    case Report::Kind::AnswersAgain:
      LOG_INFO(target, fmt::format("{} answers again, after {:.0f} s without an answer", peer, seconds));
      break;
  }
}

}  // namespace ovaro
