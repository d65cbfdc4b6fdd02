/*
 * Tests the parent-process watchdog by driving it through a fake environment instead of the real
 * system. FakeEnvironment serves one scripted Probe per check and answers both the table query and
 * open() from the front entry. open() then moves the script on, so within a check the table must
 * be asked before open(). sleep() only advances a virtual clock, and exit() records its status and
 * time, then throws Exited to stop run(). The tests cover observe() for one check, PollState's
 * tick lines and miss counter, and the whole of run().
 */
#include "watchdog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

namespace ovaro::watchdog {
namespace {

// One scripted check: what the table and the opened process say.
struct Probe {
  // The defaults describe a parent that is listed in the table, opens, reports code 259 and has
  // not ended. current() returns these defaults when the script is empty.
  std::optional<bool> in_table = true;
  bool opens = true;
  std::optional<std::uint32_t> exit_code = 259;
  bool ended = false;
};

// Thrown by the fake exit() so run() unwinds back into the test; the tests expect it with
// EXPECT_THROW.
struct Exited : std::runtime_error {
  Exited() : std::runtime_error("exit") {}
};

class FakeProcess final : public OpenedProcess {
 public:
  // Holds its own copy of the probe, so its answers stay fixed after the script moves on.
  explicit FakeProcess(Probe p) : p_(p) {}
  std::optional<std::uint32_t> exit_code() override { return p_.exit_code; }
  bool wait_zero_ended() override { return p_.ended; }

 private:
  Probe p_;
};

class FakeEnvironment final : public Environment {
 public:
  std::optional<std::uint32_t> ppid = 4242;
  std::deque<Probe> script;  // one entry per check; the last repeats
  std::vector<std::string> lines;
  // Virtual time that only sleep() advances; no test waits in real time.
  std::chrono::seconds elapsed{0};
  // Stays empty unless exit() is called, which lets a test check when the watchdog quit.
  std::optional<std::chrono::seconds> exited_at;
  int exit_status = -1;

  std::optional<std::uint32_t> parent_pid() override { return ppid; }
  std::optional<bool> in_process_table(std::uint32_t) override { return current().in_table; }
  // The front probe is read before popping, and the last entry is never popped, so it repeats for
  // every later check.
  std::unique_ptr<OpenedProcess> open(std::uint32_t) override {
    const Probe p = current();
    if (script.size() > 1) {
      script.pop_front();
    }
    return p.opens ? std::make_unique<FakeProcess>(p) : nullptr;
  }
  void sleep(std::chrono::seconds d) override {
    elapsed += d;
    // If the loop never exits, the test fails with runtime_error rather than hanging; that is not
    // Exited, so EXPECT_THROW(…, Exited) also fails.
    if (elapsed > std::chrono::hours(1)) {
      throw std::runtime_error("watchdog never exited");
    }
  }
  void write_line(const std::string& line) override { lines.push_back(line); }
  void exit(int status) override {
    exit_status = status;
    exited_at = elapsed;
    throw Exited();
  }

 private:
  Probe current() const { return script.empty() ? Probe{} : script.front(); }
};

TEST(Watchdog, ObservationsOfOneCheck) {
  struct Case {
    const char* name;
    Probe probe;
    Observation want;
  };
  // Observation fields run snap, open_null, open_alive, exit_code, present. For example,
  // "cannot_open_is_alive": open() returns null, so open_null and open_alive are both true,
  // exit_code is 0, and the table alone sets present.
  const Case cases[] = {
      {"running", {true, true, 259, false}, {true, false, true, 259, true}},
      {"gone_from_table", {false, false, std::nullopt, false}, {false, true, true, 0, false}},
      {"table_unreadable_counts_as_present",
       {std::nullopt, true, 259, false},
       {true, false, true, 259, true}},
      {"cannot_open_is_alive", {true, false, std::nullopt, false}, {true, true, true, 0, true}},
      {"exit_code_read", {true, true, 3, true}, {true, false, false, 3, false}},
      {"code_unreadable_but_wait_says_ended",
       {true, true, std::nullopt, true},
       {true, false, false, 0, false}},
      {"code_unreadable_alive", {true, true, std::nullopt, false}, {true, false, true, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env;
    // A one-entry script makes the table query and open() in this check read the same probe.
    env.script = {c.probe};
    const auto obs = observe(env, 4242);
    EXPECT_EQ(obs.snap, c.want.snap);
    EXPECT_EQ(obs.open_null, c.want.open_null);
    EXPECT_EQ(obs.open_alive, c.want.open_alive);
    EXPECT_EQ(obs.exit_code, c.want.exit_code);
    EXPECT_EQ(obs.present, c.want.present);
  }
}

TEST(Watchdog, TickLinesEveryFifthCheckWhileParentRuns) {
  PollState state;
  const Observation running{true, false, true, 259, true};
  std::vector<std::uint32_t> ticks_with_line;
  for (int i = 0; i < 15; ++i) {
    // The exit code 259 in this observation leaves the parent counted as running, so no exit line
    // should ever appear.
    const auto step = state.on_check(4242, running);
    EXPECT_FALSE(step.exit_line);
    if (step.tick_line) {
      ticks_with_line.push_back(state.tick());
      EXPECT_EQ(*step.tick_line, fmt::format("watchdog tick #{}: snap=true open_null=false open_alive=true "
                                             "exit_code=259",
                                             state.tick()));
    }
  }
  // While the parent is present, a tick line appears only on every fifth check, and tick() then
  // equals the check number.
  EXPECT_EQ(ticks_with_line, (std::vector<std::uint32_t>{5, 10, 15}));
}

// Nine misses stay below the debounce of ten, and one present check sets the count back to 0. The
// full ten are then needed again before the exit line appears.
TEST(Watchdog, NineMissesThenPresentResetsTheCounter) {
  PollState state;
  const Observation gone{false, true, true, 0, false};
  const Observation running{true, false, true, 259, true};
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(state.on_check(1, gone).exit_line);
  }
  EXPECT_EQ(state.misses(), 9);
  EXPECT_FALSE(state.on_check(1, running).exit_line);
  EXPECT_EQ(state.misses(), 0);
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(state.on_check(1, gone).exit_line);
  }
  const auto step = state.on_check(1, gone);
  ASSERT_TRUE(step.exit_line);
  EXPECT_EQ(
      *step.exit_line,
      "parent PID 1 gone (snap=false open_null=true open_alive=true exit_code=0) — following it out after 10 "
      "consecutive misses");
}

TEST(Watchdog, ParentGoneDuringGraceExitsAfterTenChecks) {
  FakeEnvironment env;
  env.script = {Probe{false, false, std::nullopt, false}};
  EXPECT_THROW(run(env), Exited);
  EXPECT_EQ(env.exit_status, 0);
  // First check 63 s after start, exit at the 10th missing check, 27 s later.
  EXPECT_EQ(env.exited_at, std::chrono::seconds(90));
  ASSERT_GE(env.lines.size(), 3u);
  EXPECT_EQ(env.lines[0], "parent-watchdog armed for PPID 4242 (poll every 3s, grace 60s, debounce 10)");
  EXPECT_EQ(env.lines[1], "parent-watchdog: grace period over, arming poll loop");
  EXPECT_EQ(env.lines[2], "watchdog tick #1: snap=false open_null=true open_alive=true exit_code=0");
  EXPECT_EQ(env.lines.size(), 2u + 10u + 1u);  // every missing check writes its tick line
}

TEST(Watchdog, UnopenableParentWritesEveryTickAndOnlyTheTableDecides) {
  FakeEnvironment env;
  // The seventh entry is the last one, so it repeats: after six present checks, every check is a
  // miss, and the tenth miss exits.
  std::deque<Probe> script(6, Probe{true, false, std::nullopt, false});
  script.push_back(Probe{false, false, std::nullopt, false});
  env.script = script;
  EXPECT_THROW(run(env), Exited);
  // 6 present-but-unopenable checks, then 10 missing ones: every check writes a line.
  EXPECT_EQ(env.lines.size(), 2u + 16u + 1u);
  EXPECT_EQ(env.lines[2], "watchdog tick #1: snap=true open_null=true open_alive=true exit_code=0");
}

TEST(Watchdog, NoParentDisablesIt) {
  // Both an unknown PPID and PPID 0 disable the watchdog; elapsed staying 0 shows that it never
  // slept.
  for (std::optional<std::uint32_t> ppid :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
    FakeEnvironment env;
    env.ppid = ppid;
    run(env);
    EXPECT_EQ(env.lines, std::vector<std::string>{"parent-watchdog: could not determine PPID, disabled"});
    EXPECT_EQ(env.elapsed, std::chrono::seconds(0));
  }
}

}  // namespace
}  // namespace ovaro::watchdog
