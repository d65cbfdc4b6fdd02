// What differs by operating system, behind narrow interfaces: the executable's path, ending the
// process, and the process-table queries of the parent watchdog. POSIX implementation in *_posix.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovaro::platform {

// The running executable's full path, when the system tells it.
[[nodiscard]] std::optional<std::string> executable_path();

// A relative setting joined as text to the executable's directory ("{dir}/{setting}"), or to "."
// when that directory is unknown; an absolute setting unchanged.
[[nodiscard]] std::string resolve_beside_executable(std::string_view setting);

// Ends the process at once with `status`: flushes standard output and error and exits without
// running static destructors (worker threads may still be running). `log::exit_process` gives the
// log writer its moment first.
[[noreturn]] void exit_process(int status) noexcept;

// Raises the soft limit on open descriptors to the hard limit: every connection holds one. Failure
// leaves the limit as it was.
void raise_open_file_limit() noexcept;

// Asks a background thread to hand the memory that the allocator keeps free back to the system.
// Requests close together are served once; the caller never waits.
void release_free_memory() noexcept;

// The text the system gives for an error number, in the form "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int err);

// This process's own id, as upload ids carry it.
[[nodiscard]] std::uint32_t process_id();

// ---- process queries used by the parent watchdog ----

// This process's parent id as the process table records it; nullopt when it cannot be determined.
[[nodiscard]] std::optional<std::uint32_t> parent_process_id();

// Whether `pid` appears in a fresh look at the process table: true when present and not a zombie.
// nullopt when the table cannot be read at all.
[[nodiscard]] std::optional<bool> process_in_table(std::uint32_t pid);

// A process opened for limited query. Exit code 259 stands for "still running".
class ProcessHandle {
 public:
  static constexpr std::uint32_t kStillActive = 259;
  static std::optional<ProcessHandle> open(std::uint32_t pid);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ~ProcessHandle();
  // The exit code, kStillActive while the process runs; nullopt when it cannot be read.
  [[nodiscard]] std::optional<std::uint32_t> exit_code() const;
  // A wait with zero timeout: true when the process has ended.
  [[nodiscard]] bool wait_zero_ended() const;

 private:
  explicit ProcessHandle(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_;
  std::uint32_t pid_;
};

}  // namespace ovaro::platform
