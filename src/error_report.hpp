// The report that ends the process when start-up or serving fails: "Error: " and the error's
// text, then its causes under "Caused by:".
#pragma once

#include <string>
#include <vector>

namespace ovaro {

struct ErrorChain {
  std::string text;
  std::vector<std::string> causes;
};

// The whole report, ending with a line feed. One cause is indented by four blanks; two or more
// are numbered from 0, right-aligned in five columns and followed by ": ", their further lines
// indented by seven blanks.
[[nodiscard]] std::string format_error_report(const ErrorChain& error);

}  // namespace ovaro
