// Helper protocol: line handling is a pure function; the loop owns standard input and output.
#include "stdin_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "util/utf8.hpp"

namespace ovaro::helper_protocol {

namespace {

constexpr std::string_view kTarget = "ovaro_gateway_helper";
constexpr std::string_view kPrefix = "[ovaro-gateway-helper] ";
constexpr auto kQuitPause = std::chrono::milliseconds(50);

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // an unwritable output loses the line; the loop goes on
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void stderr_line(std::string_view text) {
  write_all(STDERR_FILENO, fmt::format("{}{}\n", kPrefix, text));
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// Reads standard input a line at a time, with no limit on the length of a line.
class LineReader {
 public:
  // Returns false at end of input; sets `err` on a read failure.
  bool next(std::string& line, int& err) {
    line.clear();
    for (;;) {
      const auto nl = buf_.find('\n', scan_from_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        scan_from_ = 0;
        return true;
      }
      scan_from_ = buf_.size();
      if (eof_) {
        if (buf_.empty()) {
          return false;
        }
        line.swap(buf_);
        buf_.clear();
        scan_from_ = 0;
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        err = errno;
        return false;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buf_;
  std::size_t scan_from_ = 0;
  bool eof_ = false;
};

}  // namespace

LineOutcome handle_line(std::string_view raw) {
  LineOutcome out;
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  out.line = std::string(raw);
  if (raw.empty()) {
    return out;
  }
  if (raw.starts_with("* ")) {
    out.kind = LineOutcome::Kind::OutOfBand;
    return out;
  }
  out.kind = LineOutcome::Kind::Request;
  // At most three pieces split at single blanks: token, verb, ignored rest.
  const auto first = raw.find(' ');
  out.seq = std::string(raw.substr(0, first));
  if (first != std::string_view::npos) {
    const auto rest = raw.substr(first + 1);
    out.verb = ascii_upper(rest.substr(0, rest.find(' ')));
  }
  if (out.verb == "INTF") {
    out.reply = out.seq + " INTF 1";
  } else if (out.verb == "QUIT") {
    out.reply = out.seq + " OK";
    out.quit = true;
  } else if (out.verb == "REQ" || out.verb == "USER") {
    out.reply = out.seq + " ERROR stdin_req_not_implemented";
  } else {
    out.reply = out.seq + " ERROR bad_verb";
  }
  return out;
}

void stdin_loop() {
  LineReader reader;
  std::string line;
  for (;;) {
    int err = 0;
    if (!reader.next(line, err)) {
      if (err != 0) {
        stderr_line(fmt::format("stdin read error ({}) — exiting", platform::os_error_text(err)));
      } else {
        stderr_line("stdin EOF — CGP shutdown, exiting");
      }
      log::exit_process(0);
    }
    if (!util::is_valid_utf8(line)) {
      stderr_line("stdin read error (stream did not contain valid UTF-8) — exiting");
      log::exit_process(0);
    }
    const LineOutcome out = handle_line(line);
    if (out.kind == LineOutcome::Kind::Skip) {
      continue;
    }
    if (out.kind == LineOutcome::Kind::OutOfBand) {
      LOG_DEBUG(kTarget, fmt::format("stdin oob: {}", out.line));
      continue;
    }
    LOG_INFO(kTarget, fmt::format("stdin in: seq={} verb={}", out.seq, out.verb));
    if (out.quit) {
      stderr_line(fmt::format("QUIT from CGP (seq={}) — replying OK and exiting", out.seq));
    }
    // This thread is the only writer of standard output, so one write holds it for the line.
    write_all(STDOUT_FILENO, out.reply + "\n");
    if (out.quit) {
      std::this_thread::sleep_for(kQuitPause);
      log::exit_process(0);
    }
  }
}

}  // namespace ovaro::helper_protocol
