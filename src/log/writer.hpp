// The log queue and its writer thread: formatted lines go in whole, in one step, and come out in the
// same order into the file of the UTC day each line's event happened on. Logging threads never wait
// for the disk; a full queue drops the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ovaro::log {

// Why the day's file could not be opened: the step as reports name it, and the system error number.
struct OpenFailure {
  std::string_view step;
  int error = 0;
  // "failed to create initial log file: No such file or directory (os error 2)".
  [[nodiscard]] std::string text() const;
};

// Opens the day's file in `dir` for appending, creating it when missing; if that fails, creates the
// directory once more and tries again. Returns the descriptor.
[[nodiscard]] std::expected<int, OpenFailure> open_log_file(const std::string& dir,
                                                            std::chrono::sys_days day);

// Writes `text` to standard error in one call where the system allows it.
void write_stderr(std::string_view text) noexcept;

class Writer {
 public:
  static constexpr std::size_t kCapacity = 128'000;
  // The queue is bounded in bytes too: long lines (quoted replies, error texts) must not let the
  // lines waiting for a slow disk take memory without end.
  static constexpr std::size_t kByteCapacity = std::size_t{32} << 20;

  // Takes `fd`, the open file of `day`, and starts the writer thread.
  Writer(std::string dir, int fd, std::chrono::sys_days day, std::size_t capacity = kCapacity,
         std::size_t byte_capacity = kByteCapacity);
  // Writes what is queued, then stops the thread. The process-wide writer is never destroyed.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues one whole line for the file of `day`; false when the queue is full (in lines or in bytes)
  // and the line dropped.
  bool push(std::chrono::sys_days day, std::string_view line) noexcept;

  // Waits up to `budget` until every queued line has been handed to the file; true when it was.
  bool drain(std::chrono::milliseconds budget) noexcept;

 private:
  struct Entry {
    std::uint32_t len;
    std::int32_t day;
  };

  void run();
  void write_batch(const std::string& bytes, const std::vector<Entry>& entries);
  int fd_for(std::int32_t day);

  const std::string dir_;
  const std::size_t capacity_;
  const std::size_t byte_capacity_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::string pending_;           // the queued lines, back to back
  std::vector<Entry> entries_;    // one per queued line
  std::size_t queued_ = 0;        // lines pushed and not yet written, the batch in hand included
  std::size_t queued_bytes_ = 0;  // and their bytes
  bool stop_ = false;

  // Touched by the writer thread only.
  int fd_;
  std::int32_t day_;
  std::optional<std::int32_t> failed_day_;

  std::thread thread_;
};

}  // namespace ovaro::log
