#include "outage_watch.hpp"

#include <algorithm>

namespace ovaro {

void OutageWatch::begin(Clock::time_point now, Clock::time_point last_heard) {
  std::lock_guard lk(mutex_);
  // The mail server spoke since the stretch began, or nothing waited for a while: a new stretch.
  if (asked_since_ && (last_heard >= *asked_since_ || (waiting_ == 0 && now - idle_since_ > bound_))) {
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
  // Every command that waits began before the mail server's last bytes: it answers.
  const bool heard_since_asked = asked_since_ && last_heard >= *asked_since_;
  if (heard_since_asked) {
    asked_since_.reset();
  }
  if (silent_since_ && last_heard > *silent_since_) {
    const Report answered{Report::Kind::AnswersAgain, last_heard - *silent_since_, waiting_};
    silent_since_.reset();
    return answered;
  }
  if (waiting_ == 0 || !asked_since_ || now - *asked_since_ < bound_) {
    return {};
  }
  if (!silent_since_) {
    silent_since_ = asked_since_;
  } else if (now - reported_at_ < repeat_) {
    return {};
  }
  reported_at_ = now;
  return {Report::Kind::Silent, now - *silent_since_, waiting_};
}

}  // namespace ovaro
