// The process-wide log: the installed filter and writer, the cheap `enabled` check, and `emit`,
// which formats on the calling thread so the writer thread only copies bytes to the file.
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/init.hpp"
#include "log/writer.hpp"
#include "platform/platform.hpp"

namespace ovaro::log {
namespace {

// Set once by `init_logging` and never freed: threads may log until the process's last moment.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<Writer*> g_writer{nullptr};

// Deeper nesting keeps the innermost spans.
constexpr std::size_t kMaxSpanDepth = 32;
// A line buffer grown by one huge event is given back rather than kept per thread.
constexpr std::size_t kKeepLineCapacity = 64 * 1024;

}  // namespace

bool enabled(Level level, std::string_view target, const Span* span) noexcept {
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target, span);
}

void emit(Level level, std::string_view target, const Span* span, std::string_view message,
          std::span<const Field> fields) noexcept {
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  Writer* writer = g_writer.load(std::memory_order_acquire);
  if (filter == nullptr || writer == nullptr) {
    return;
  }
  try {
    const auto now = std::chrono::system_clock::now();
    std::array<const Span*, kMaxSpanDepth> chain;
    std::size_t depth = 0;
    for (const Span* s = span; s != nullptr && depth < kMaxSpanDepth; s = s->parent) {
      if (filter->span_enabled(*s)) {
        chain[depth++] = s;
      }
    }
    std::reverse(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(depth));

    thread_local std::string line;
    line.clear();
    format_line_to(line, now, level, std::span<const Span* const>(chain.data(), depth), message, fields);
    writer->push(utc_day(now), line);
    if (line.capacity() > kKeepLineCapacity) {
      std::string().swap(line);
    }
  } catch (...) {
    // An event that cannot be formatted is lost, like one dropped by a full queue.
  }
}

void drain(int budget_ms) noexcept {
  Writer* writer = g_writer.load(std::memory_order_acquire);
  if (writer != nullptr) {
    writer->drain(std::chrono::milliseconds(std::max(budget_ms, 0)));
  }
}

void init_logging(const ovaro::Logging& settings) {
  const std::string dir = platform::resolve_beside_executable(settings.dir);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    write_stderr(fmt::format("[ovaro-gateway-helper] cannot create log dir {}: {}\n", dir,
                             platform::os_error_text(ec.value())));
  }

  const auto today = utc_day(std::chrono::system_clock::now());
  auto fd = open_log_file(dir, today);
  if (!fd) {
    write_stderr(fmt::format("[ovaro-gateway-helper] initializing rolling file appender failed: {}\n",
                             fd.error().text()));
    exit_process(101);
  }

  auto* writer = new Writer(dir, *fd, today);
  const auto* filter = new Filter(parse_filter(settings.level));
  g_writer.store(writer, std::memory_order_release);
  g_filter.store(filter, std::memory_order_release);

  LOG_INFO("ovaro_gateway_helper", "tracing initialised — file logging on", display("dir", dir));
}

void exit_process(int status) noexcept {
  constexpr int kDrainBudgetMs = 100;
  drain(kDrainBudgetMs);
  platform::exit_process(status);
}

}  // namespace ovaro::log
