// The mail server's helper protocol on standard input: numbered request lines answered one line
// each on standard output, out-of-band "* " lines, and the three ways the mail server ends us
// (QUIT, end of input, a read error).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovaro::helper_protocol {

// What one input line asks for. Lines are given without their line ends stripped.
struct LineOutcome {
  enum class Kind { Skip, OutOfBand, Request };
  Kind kind = Kind::Skip;
  std::string line;   // the line without trailing CR/LF
  std::string seq;    // sequence token, echoed unchanged
  std::string verb;   // upper-cased (ASCII letters only)
  std::string reply;  // the reply line without its line feed
  bool quit = false;
};

[[nodiscard]] LineOutcome handle_line(std::string_view raw_line);

// The thread body: reads standard input until QUIT, end of input or a read error, then ends the
// process with status 0. Never returns.
[[noreturn]] void stdin_loop();

}  // namespace ovaro::helper_protocol
