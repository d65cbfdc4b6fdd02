// POSIX side of the platform layer: /proc for the executable's path and the process table, and a
// pidfd for the "opened process" that the parent watchdog probes.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace ovaro::platform {

namespace {

std::string proc_dir(std::uint32_t pid) {
  return fmt::format("/proc/{}", pid);
}

}  // namespace

std::optional<std::string> executable_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string resolve_beside_executable(std::string_view setting) {
  if (!setting.empty() && setting.front() == '/') {
    return std::string(setting);
  }
  std::string dir = ".";
  if (auto exe = executable_path()) {
    const auto slash = exe->rfind('/');
    if (slash != std::string::npos) {
      dir = slash == 0 ? "/" : exe->substr(0, slash);
    }
  }
  if (!dir.empty() && dir.back() == '/') {
    return dir + std::string(setting);
  }
  return dir + "/" + std::string(setting);
}

void exit_process(int status) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::uint32_t> parent_process_id() {
  const pid_t ppid = ::getppid();
  if (ppid <= 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(ppid);
}

std::optional<bool> process_in_table(std::uint32_t pid) {
  struct stat st {};
  if (::stat("/proc/self", &st) != 0) {
    return std::nullopt;  // no process table to look at
  }
  std::ifstream in(proc_dir(pid) + "/stat");
  if (!in) {
    return false;
  }
  // "pid (comm) S ...": the state follows the last ')' since comm may hold anything.
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) {
    return true;
  }
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    return std::nullopt;
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return ProcessHandle(static_cast<int>(fd), pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
  other.fd_ = -1;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool ProcessHandle::wait_zero_ended() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

std::optional<std::uint32_t> ProcessHandle::exit_code() const {
  if (!wait_zero_ended()) {
    return kStillActive;
  }
  // The exit code of an ended process can be read only by its parent; the watchdog watches its
  // own parent, so in practice the code is not known.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(fd_), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid != 0) {
    return static_cast<std::uint32_t>(info.si_status);
  }
  return std::nullopt;
}

}  // namespace ovaro::platform
