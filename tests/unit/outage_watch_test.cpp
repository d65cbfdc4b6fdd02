#include "outage_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovaro {
namespace {

using namespace std::chrono_literals;
using Clock = OutageWatch::Clock;
using Kind = OutageWatch::Report::Kind;

// A timeline of what the storage client sees, and what the watch says at each look.
struct Step {
  enum class What { Begin, End, Heard, Look } what;
  std::chrono::milliseconds at;
  Kind want = Kind::None;  // Look: what is reported
  std::chrono::milliseconds silent_for{0};
  std::size_t waiting = 0;
};

Step begin(std::chrono::milliseconds at) {
  return {Step::What::Begin, at};
}
Step end(std::chrono::milliseconds at) {
  return {Step::What::End, at};
}
Step heard(std::chrono::milliseconds at) {
  return {Step::What::Heard, at};
}
Step quiet(std::chrono::milliseconds at) {
  return {Step::What::Look, at};
}
Step silent(std::chrono::milliseconds at, std::chrono::milliseconds for_, std::size_t waiting) {
  return {Step::What::Look, at, Kind::Silent, for_, waiting};
}
Step answers(std::chrono::milliseconds at, std::chrono::milliseconds for_) {
  return {Step::What::Look, at, Kind::AnswersAgain, for_, 0};
}

// Guests who each leave after `stay` and arrive every `every` from `from` to `until`.
std::vector<Step> leaving_guests(std::chrono::milliseconds from, std::chrono::milliseconds until,
                                 std::chrono::milliseconds every, std::chrono::milliseconds stay) {
  std::vector<Step> out;
  for (auto t = from; t < until; t += every) {
    out.push_back(begin(t));
    out.push_back(end(t + stay));
  }
  return out;
}

TEST(OutageWatch, TellsAnOutageOnceAMinuteAndItsEndOnce) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases{
      {"one_command_held",
       {begin(0ms), quiet(4900ms), silent(5000ms, 5000ms, 1), quiet(30s), quiet(64s), silent(65s, 65s, 1),
        heard(70s), answers(70500ms, 70s), quiet(74900ms), silent(75s, 5s, 1)}},
      // Once it answers again, a new silence is a new outage, told at once.
      {"a_second_outage",
       {begin(0ms), silent(5s, 5s, 1), heard(6s), end(6010ms), answers(6500ms, 6s), begin(7s), quiet(11s),
        silent(12s, 5s, 1)}},
      // Each answer comes before its command ends; a pause after an answer is no silence.
      {"answers_in_time",
       {begin(0ms), heard(1500ms), end(1510ms), begin(2s), heard(3500ms), end(3510ms), begin(4s), quiet(8s),
        silent(9s, 5s, 1)}},
      // The silence counts from the mail server's last bytes: a reply that stops after its head,
      // or the answer to another command, while a command still waits.
      {"reply_stops_after_its_head", {begin(0ms), heard(500ms), quiet(5400ms), silent(5500ms, 5s, 1)}},
      {"one_left_waiting_after_others_are_answered",
       {begin(0ms), begin(1s), heard(3s), end(3s), quiet(7900ms), silent(8s, 5s, 1)}},
      // An idle mail server is not a silent one: a command after a long pause starts afresh.
      {"idle_is_no_outage", {begin(0ms), end(1s), begin(60s), quiet(64s), silent(65s, 5s, 1)}},
  };
  // Guests who give up after 2 s, one every 3 s: no one of them waits 5 s, the mail server still
  // answers none of them.
  {
    Case sparse{"guests_leave_early_one_after_another", leaving_guests(0ms, 20s, 3s, 2s)};
    sparse.steps.push_back(quiet(4s));
    sparse.steps.push_back(silent(6500ms, 6500ms, 1));
    cases.push_back(sparse);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutageWatch watch(5s, 60s);
    const Clock::time_point t0 = Clock::now();
    Clock::time_point last_heard = t0 - 1h;
    std::vector<Step> steps = c.steps;
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    for (const Step& s : steps) {
      const Clock::time_point now = t0 + s.at;
      switch (s.what) {
        case Step::What::Begin:
          watch.begin(now, last_heard);
          break;
        case Step::What::End:
          watch.end(now);
          break;
        case Step::What::Heard:
          last_heard = now;
          break;
        case Step::What::Look: {
          SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
          const auto got = watch.check(now, last_heard);
          EXPECT_EQ(got.kind, s.want);
          if (s.want != Kind::None) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(got.silent_for), s.silent_for);
          }
          if (s.want == Kind::Silent) {
            EXPECT_EQ(got.waiting, s.waiting);
          }
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ovaro
