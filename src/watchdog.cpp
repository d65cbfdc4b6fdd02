// Parent watchdog: the checks, the counters and the standard-error lines; the system side lives in
// the platform layer.
#include "watchdog.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/platform.hpp"

namespace ovaro::watchdog {

namespace {

const char* tf(bool v) {
  return v ? "true" : "false";
}

// Owns the platform handle for as long as this object lives, and passes both queries to it.
class SystemProcess final : public OpenedProcess {
 public:
  explicit SystemProcess(platform::ProcessHandle h) : handle_(std::move(h)) {}
  std::optional<std::uint32_t> exit_code() override { return handle_.exit_code(); }
  bool wait_zero_ended() override { return handle_.wait_zero_ended(); }

 private:
  platform::ProcessHandle handle_;
};

// The real environment sends each query to the platform layer. Lines go to standard error with the
// helper's prefix. Exit goes through the log layer.
class SystemEnvironment final : public Environment {
 public:
  std::optional<std::uint32_t> parent_pid() override { return platform::parent_process_id(); }
  std::optional<bool> in_process_table(std::uint32_t pid) override { return platform::process_in_table(pid); }
  std::unique_ptr<OpenedProcess> open(std::uint32_t pid) override {
    auto h = platform::ProcessHandle::open(pid);
    if (!h) {
      return nullptr;
    }
    return std::make_unique<SystemProcess>(std::move(*h));
  }
  void sleep(std::chrono::seconds d) override { std::this_thread::sleep_for(d); }
  void write_line(const std::string& line) override {
    const std::string out = "[ovaro-gateway-helper] " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    // Flushed at once, so each line is out before a following `exit`.
    std::fflush(stderr);
  }
  void exit(int status) override { log::exit_process(status); }
};

}  // namespace

Observation observe(Environment& env, std::uint32_t pid) {
  Observation obs;
  // A process table that cannot be read says nothing against the parent.
  obs.snap = env.in_process_table(pid).value_or(true);
  bool alive = true;
  // An exit code other than the running value 259, or an ended zero wait, makes the parent gone.
  // An unreadable code leaves it alive unless the wait says it ended.
  if (auto proc = env.open(pid)) {
    const auto code = proc->exit_code();
    if (code) {
      obs.exit_code = *code;
      if (*code != 259) {
        obs.open_alive = false;
      }
    }
    alive = !code || *code == 259;
    if (proc->wait_zero_ended()) {
      obs.open_alive = false;
      alive = false;
    }
  } else {
    obs.open_null = true;  // taken as alive: only the table decides
  }
  // Both must hold: a parent still in the table whose exit code reads 0 is absent.
  obs.present = obs.snap && alive;
  return obs;
}

PollState::Step PollState::on_check(std::uint32_t pid, const Observation& obs) {
  Step step;
  ++tick_;
  // A tick line is written for every miss and every failed open, and otherwise on ticks 5, 10, 15
  // and so on.
  if (!obs.present || obs.open_null || tick_ % kTickLineEvery == 0) {
    step.tick_line = fmt::format("watchdog tick #{}: snap={} open_null={} open_alive={} exit_code={}", tick_,
                                 tf(obs.snap), tf(obs.open_null), tf(obs.open_alive), obs.exit_code);
  }
  // One present check clears the misses. So nine misses, a hit, then nine more misses never exit.
  if (obs.present) {
    misses_ = 0;
    return step;
  }
  ++misses_;
  if (misses_ >= kMissesToExit) {
    step.exit_line = fmt::format(
        "parent PID {} gone (snap={} open_null={} open_alive={} exit_code={}) — following it out after {} "
        "consecutive misses",
        pid, tf(obs.snap), tf(obs.open_null), tf(obs.open_alive), obs.exit_code, misses_);
  }
  return step;
}

void run(Environment& env) {
  const auto ppid = env.parent_pid();
  // A PPID of 0 counts as unknown too, and the thread returns without watching.
  if (!ppid || *ppid == 0) {
    env.write_line("parent-watchdog: could not determine PPID, disabled");
    return;
  }
  env.write_line(
      fmt::format("parent-watchdog armed for PPID {} (poll every 3s, grace 60s, debounce 10)", *ppid));
  // The first check comes one poll interval after the grace period ends.
  env.sleep(kGrace);
  env.write_line("parent-watchdog: grace period over, arming poll loop");
  PollState state;
  for (;;) {
    env.sleep(kPollInterval);
    const auto step = state.on_check(*ppid, observe(env, *ppid));
    if (step.tick_line) {
      env.write_line(*step.tick_line);
    }
    if (step.exit_line) {
      env.write_line(*step.exit_line);
      env.exit(0);
    }
  }
}

void parent_watchdog() {
  SystemEnvironment env;
  run(env);
}

}  // namespace ovaro::watchdog
