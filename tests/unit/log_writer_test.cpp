// The writer thread and the process-wide set-up: lines land whole, in order, in the file of their
// event's day; a full queue drops instead of waiting; a log that cannot be created stops start-up.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "log/format.hpp"
#include "log/init.hpp"
#include "log/log.hpp"
#include "log/writer.hpp"

namespace ovaro::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

fs::path fresh_dir(std::string_view name) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("ovaro-log-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const sys_days kDay = sys_days{2026y / 12 / 13};

TEST(LogWriter, LinesGoToTheFileOfTheirEventsDay) {
  const fs::path dir = fresh_dir("days");
  {
    auto fd = open_log_file(dir.string(), kDay);
    ASSERT_TRUE(fd.has_value());
    Writer writer(dir.string(), *fd, kDay);
    const TimePoint last_moment = kDay + 23h + 59min + 59s + 999999us;
    const std::string before_midnight = format_line(last_moment, Level::Info, {}, "last", {});
    EXPECT_TRUE(writer.push(utc_day(last_moment), before_midnight));
    EXPECT_TRUE(writer.push(kDay + days{1}, "next 1\n"));
    // Queued after the day changed, but the event happened before midnight.
    EXPECT_TRUE(writer.push(kDay, "late\n"));
    EXPECT_TRUE(writer.push(kDay + days{1}, "next 2\n"));
    EXPECT_TRUE(writer.drain(5s));
    EXPECT_EQ(read_all(dir / "ovaro-gateway-helper.log.2026-12-13"), before_midnight + "late\n");
    EXPECT_EQ(read_all(dir / "ovaro-gateway-helper.log.2026-12-14"), "next 1\nnext 2\n");
  }
  {
    // A restart on the same day appends.
    auto fd = open_log_file(dir.string(), kDay);
    ASSERT_TRUE(fd.has_value());
    Writer writer(dir.string(), *fd, kDay);
    EXPECT_TRUE(writer.push(kDay, "again\n"));
    EXPECT_TRUE(writer.drain(5s));
    EXPECT_THAT(read_all(dir / "ovaro-gateway-helper.log.2026-12-13"), testing::EndsWith("late\nagain\n"));
  }
  fs::remove_all(dir);
}

TEST(LogWriter, NewDayFileFailureKeepsThePreviousFile) {
  const fs::path base = fresh_dir("nonewday");
  const fs::path dir = base / "logs";
  fs::create_directories(dir);
  auto fd = open_log_file(dir.string(), kDay);
  ASSERT_TRUE(fd.has_value());
  // The directory moves away under the open file and a plain file takes its name.
  fs::rename(dir, base / "moved");
  std::ofstream(dir) << "not a directory";

  testing::internal::CaptureStderr();
  {
    Writer writer(dir.string(), *fd, kDay);
    EXPECT_TRUE(writer.push(kDay + days{1}, "a\n"));
    EXPECT_TRUE(writer.push(kDay + days{1}, "b\n"));
    EXPECT_TRUE(writer.drain(5s));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err,
      "Couldn't create writer for logs: failed to create log directory: Not a directory (os error 20)\n");
  EXPECT_EQ(read_all(base / "moved" / "ovaro-gateway-helper.log.2026-12-13"), "a\nb\n");
  fs::remove_all(base);
}

// A pipe with a 4 KiB buffer as the log file: a first line larger than that holds the writer
// thread until `start_reading` lets the lines through.
class HeldPipe {
 public:
  HeldPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~HeldPipe() {
    if (reader_.joinable()) {
      reader_.join();
    }
    ::close(fds_[0]);
  }
  // The write end, for a Writer to own (destroying the Writer closes it, which ends the reader).
  int write_end() const { return fds_[1]; }
  void start_reading() {
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // All that was written; call once the Writer is gone.
  const std::string& received() {
    reader_.join();
    return received_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string received_;
};

const std::string kStuck(256 * 1024, 'x');

TEST(LogWriter, FullQueueDropsTheLineWithoutWaiting) {
  HeldPipe pipe;
  {
    Writer writer("/nonexistent", pipe.write_end(), kDay, 3);
    EXPECT_TRUE(writer.push(kDay, kStuck));
    EXPECT_TRUE(writer.push(kDay, "1\n"));
    EXPECT_TRUE(writer.push(kDay, "2\n"));
    const auto start = steady_clock::now();
    EXPECT_FALSE(writer.push(kDay, "dropped\n"));
    EXPECT_LT(steady_clock::now() - start, 1s);
    EXPECT_FALSE(writer.drain(50ms));

    pipe.start_reading();
    EXPECT_TRUE(writer.drain(5s));
    EXPECT_TRUE(writer.push(kDay, "3\n"));
    EXPECT_TRUE(writer.drain(5s));
  }
  EXPECT_EQ(pipe.received(), kStuck + "1\n2\n3\n");
}

// Lines are dropped once the queue holds its bound in bytes, whatever their number.
TEST(LogWriter, QueueIsBoundedInBytes) {
  HeldPipe pipe;
  const std::string long_line(40 * 1024, 'y');
  {
    Writer writer("/nonexistent", pipe.write_end(), kDay, 1000, 300 * 1024);
    EXPECT_TRUE(writer.push(kDay, kStuck));     // held in the writer thread: still counted
    EXPECT_TRUE(writer.push(kDay, long_line));  // 296 KiB queued
    EXPECT_FALSE(writer.push(kDay, long_line));
    EXPECT_TRUE(writer.push(kDay, "1\n"));
    pipe.start_reading();
    EXPECT_TRUE(writer.drain(5s));
    EXPECT_TRUE(writer.push(kDay, long_line));  // room again once written
    EXPECT_TRUE(writer.drain(5s));
  }
  EXPECT_EQ(pipe.received(), kStuck + long_line + "1\n" + long_line);
}

// The only test that installs the process-wide log.
TEST(LogInit, InstallsTheFileLogWithTheStartupLine) {
  EXPECT_FALSE(enabled(Level::Error, "ovaro_gateway_helper"));
  const fs::path dir = fresh_dir("init");
  init_logging(ovaro::Logging{.dir = dir.string(), .level = "info,ovaro_gateway_helper::ximss=debug"});
  EXPECT_TRUE(enabled(Level::Info, "ovaro_gateway_helper"));
  EXPECT_FALSE(enabled(Level::Debug, "ovaro_gateway_helper"));

  LOG_DEBUG("ovaro_gateway_helper", "not written");
  LOG_DEBUG("ovaro_gateway_helper::ximss", "written", debug("cmd", "LOGIN\r\nx"));
  drain(5000);

  const std::string file = log_file_name(utc_day(system_clock::now()));
  const std::string text = read_all(dir / file);
  EXPECT_THAT(text,
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                                    "tracing initialised — file logging on dir=" +
                                    dir.string() +
                                    "\n"
                                    "[^\n]+Z DEBUG written cmd=\"LOGIN\\\\r\\\\nx\"\n"));
}

TEST(LogInit, UncreatableLogEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path base = fresh_dir("uncreatable");
  std::ofstream(base / "file") << "x";
  const std::string dir = (base / "file" / "logs").string();
  EXPECT_EXIT(init_logging(ovaro::Logging{.dir = dir, .level = "info"}), testing::ExitedWithCode(101),
              "cannot create log dir .*/file/logs: Not a directory \\(os error 20\\)\n"
              ".*initializing rolling file appender failed: failed to create log directory: Not a directory "
              "\\(os error 20\\)");
  fs::remove_all(base);
}

}  // namespace
}  // namespace ovaro::log
