// The watch over a peer as a whole (the mail server, the conversion service): while requests wait
// on it and it has sent nothing for a while, that is an outage, whether or not any one guest waits
// long enough to see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ovaro {

// A request that its own guest cut short: when `peer` had left it unanswered since `since` for
// `bound` or longer, that is the peer failing, and the text says so ("the mail server did not
// answer for 5.2 s; cancelled"); after a shorter wait the guest only left: none.
[[nodiscard]] std::optional<std::string> left_unanswered(std::string_view peer,
                                                         std::chrono::steady_clock::time_point since,
                                                         std::chrono::steady_clock::duration bound);

class OutageWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Report {
    enum class Kind {
      None,
      Silent,        // the mail server has sent nothing for `silent_for` while `waiting` commands wait
      AnswersAgain,  // it sent something again, after `silent_for` of silence
    };
    Kind kind = Kind::None;
    Clock::duration silent_for{};
    std::size_t waiting = 0;
  };

  // An outage is a silence of `bound` while commands wait; it is reported again at most every
  // `repeat` while it lasts.
  OutageWatch(Clock::duration bound, Clock::duration repeat) : bound_(bound), repeat_(repeat) {}

  // A command (or a login) starts waiting on the mail server, which last sent bytes at
  // `last_heard`, or stops: answered, failed, or abandoned by its guest.
  void begin(Clock::time_point now, Clock::time_point last_heard);
  void end(Clock::time_point now);

  // What to log at `now`, the peer having last sent bytes at `last_heard`.
  [[nodiscard]] Report check(Clock::time_point now, Clock::time_point last_heard);

  // Logs a report under `target`: Silent at WARN, "{peer} has not answered for N s; M {waiting}
  // waiting", AnswersAgain at INFO, "{peer} answers again, after N s without an answer".
  static void log(const Report& report, std::string_view target, std::string_view peer,
                  std::string_view waiting);

 private:
  std::mutex mutex_;
  const Clock::duration bound_;
  const Clock::duration repeat_;
  std::size_t waiting_ = 0;
  // Since when commands have been waiting on the mail server: the first begin of a stretch of
  // waiting that no pause interrupted that was longer than `bound_` or came after an answer. The
  // silence is counted from it or from the mail server's last bytes, whichever is later. Guests who
  // give up unanswered one after another keep one stretch going, so an outage shows however early
  // each of them leaves.
  std::optional<Clock::time_point> asked_since_;
  Clock::time_point idle_since_{};
  std::optional<Clock::time_point> silent_since_;  // set while an outage is reported
  Clock::time_point reported_at_{};
};

}  // namespace ovaro
