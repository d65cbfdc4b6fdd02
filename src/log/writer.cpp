// The writer thread takes all queued lines at once and writes each run of lines of one day with a
// single write() call, so nothing waits in a user-space buffer and lines reach the file whole even
// when the process ends abruptly between batches.
#include "log/writer.hpp"

#include <cerrno>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/format.hpp"
#include "platform/platform.hpp"

namespace ovaro::log {
namespace {

// After a burst the swapped buffers keep their capacity; beyond these sizes they are given back.
constexpr std::size_t kKeepBytes = std::size_t{4} << 20;
constexpr std::size_t kKeepEntries = 16'384;

int open_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// A write error loses the rest of the run; the log has nowhere to report it.
void write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string OpenFailure::text() const {
  return fmt::format("{}: {}", step, platform::os_error_text(error));
}

std::expected<int, OpenFailure> open_log_file(const std::string& dir, std::chrono::sys_days day) {
  const std::string path = (std::filesystem::path(dir) / log_file_name(day)).string();
  int fd = open_append(path);
  if (fd >= 0) {
    return fd;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(OpenFailure{"failed to create log directory", ec.value()});
  }
  fd = open_append(path);
  if (fd < 0) {
    return std::unexpected(OpenFailure{"failed to create initial log file", errno});
  }
  return fd;
}

void write_stderr(std::string_view text) noexcept {
  write_all(STDERR_FILENO, text.data(), text.size());
}

Writer::Writer(std::string dir, int fd, std::chrono::sys_days day, std::size_t capacity,
               std::size_t byte_capacity)
    : dir_(std::move(dir)),
      capacity_(capacity),
      byte_capacity_(byte_capacity),
      fd_(fd),
      day_(static_cast<std::int32_t>(day.time_since_epoch().count())) {
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  ::close(fd_);
}

bool Writer::push(std::chrono::sys_days day, std::string_view line) noexcept {
  if (line.size() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  bool was_empty = false;
  try {
    std::lock_guard lock(mu_);
    if (queued_ >= capacity_ || line.size() > byte_capacity_ - queued_bytes_) {
      return false;
    }
    entries_.push_back(Entry{static_cast<std::uint32_t>(line.size()),
                             static_cast<std::int32_t>(day.time_since_epoch().count())});
    try {
      pending_.append(line);
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    was_empty = entries_.size() == 1;
    ++queued_;
    queued_bytes_ += line.size();
  } catch (...) {
    return false;
  }
  if (was_empty) {
    wake_.notify_one();
  }
  return true;
}

bool Writer::drain(std::chrono::milliseconds budget) noexcept {
  try {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, budget, [this] { return queued_ == 0; });
  } catch (...) {
    return false;
  }
}

void Writer::run() {
  std::string bytes;
  std::vector<Entry> entries;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !entries_.empty(); });
    if (entries_.empty()) {
      return;
    }
    bytes.swap(pending_);
    entries.swap(entries_);
    lock.unlock();

    write_batch(bytes, entries);
    const std::size_t written = entries.size();
    const std::size_t written_bytes = bytes.size();
    bytes.clear();
    entries.clear();
    if (bytes.capacity() > kKeepBytes) {
      std::string().swap(bytes);
    }
    if (entries.capacity() > kKeepEntries) {
      std::vector<Entry>().swap(entries);
    }

    lock.lock();
    queued_ -= written;
    queued_bytes_ -= written_bytes;
    if (queued_ == 0) {
      idle_.notify_all();
    }
  }
}

void Writer::write_batch(const std::string& bytes, const std::vector<Entry>& entries) {
  std::size_t offset = 0;
  std::size_t i = 0;
  while (i < entries.size()) {
    const std::int32_t day = entries[i].day;
    const std::size_t start = offset;
    while (i < entries.size() && entries[i].day == day) {
      offset += entries[i].len;
      ++i;
    }
    write_all(fd_for(day), bytes.data() + start, offset - start);
  }
}

// Each line goes to the file of its own event's day, so a line queued just before midnight and
// written just after still lands in the earlier day's file. When a day's file cannot be created the
// lines stay in the file in use, and the failure is reported once for that day.
int Writer::fd_for(std::int32_t day) {
  if (day == day_ || day == failed_day_) {
    return fd_;
  }
  auto opened = open_log_file(dir_, std::chrono::sys_days{std::chrono::days{day}});
  if (!opened) {
    write_stderr(fmt::format("Couldn't create writer for logs: {}\n", opened.error().text()));
    failed_day_ = day;
    return fd_;
  }
  ::close(fd_);
  fd_ = *opened;
  day_ = day;
  failed_day_.reset();
  return fd_;
}

}  // namespace ovaro::log
