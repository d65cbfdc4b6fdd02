// The parent watchdog: after a grace period, checks every 3 seconds whether the process that
// started this one (the mail server) still runs, and follows it out after 10 missing checks in a
// row. The state machine is kept apart from the process probes, the clock and the exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ovaro::watchdog {

inline constexpr std::chrono::seconds kGrace{60};
inline constexpr std::chrono::seconds kPollInterval{3};
inline constexpr std::uint32_t kTickLineEvery = 5;
inline constexpr std::uint8_t kMissesToExit = 10;

// A process opened for limited query.
class OpenedProcess {
 public:
  virtual ~OpenedProcess() = default;
  // The exit code (259 while the process runs); nullopt when it cannot be read.
  [[nodiscard]] virtual std::optional<std::uint32_t> exit_code() = 0;
  // A wait with zero timeout: true when the process has ended.
  [[nodiscard]] virtual bool wait_zero_ended() = 0;
};

// What the watchdog needs of the system; the real one is in watchdog.cpp, tests bring fakes.
class Environment {
 public:
  virtual ~Environment() = default;
  [[nodiscard]] virtual std::optional<std::uint32_t> parent_pid() = 0;
  // nullopt when the process table cannot be read.
  [[nodiscard]] virtual std::optional<bool> in_process_table(std::uint32_t pid) = 0;
  [[nodiscard]] virtual std::unique_ptr<OpenedProcess> open(std::uint32_t pid) = 0;
  virtual void sleep(std::chrono::seconds d) = 0;
  // One standard-error line, without the prefix and without the line feed.
  virtual void write_line(const std::string& line) = 0;
  [[noreturn]] virtual void exit(int status) = 0;
};

// The four observations of one check.
struct Observation {
  bool snap = true;
  bool open_null = false;
  bool open_alive = true;
  std::uint32_t exit_code = 0;
  bool present = true;  // snap and the opened process taken as alive
};

[[nodiscard]] Observation observe(Environment& env, std::uint32_t pid);

// The counters between checks: what one check does to them, and which line it writes.
class PollState {
 public:
  struct Step {
    std::optional<std::string> tick_line;
    std::optional<std::string> exit_line;  // set when the process must end now
  };
  [[nodiscard]] Step on_check(std::uint32_t pid, const Observation& obs);
  [[nodiscard]] std::uint32_t tick() const { return tick_; }
  [[nodiscard]] std::uint8_t misses() const { return misses_; }

 private:
  std::uint32_t tick_ = 0;
  std::uint8_t misses_ = 0;
};

// The thread body: returns only when the parent cannot be determined (watchdog disabled).
void run(Environment& env);

// The thread body on the real system.
void parent_watchdog();

}  // namespace ovaro::watchdog
