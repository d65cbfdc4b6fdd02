/*
 * Builds the text printed when the process fails: an "Error:" line, then causes indented four
 * blanks when single or numbered when several, each further line aligned under its first.
 */
#include "error_report.hpp"

#include <fmt/format.h>

namespace ovaro {

namespace {

// Appends `text` with `first` before its first line and `rest` before every further line.
void append_indented(std::string& out, const std::string& text, const std::string& first,
                     const std::string& rest) {
  std::size_t start = 0;
  bool is_first = true;
  for (;;) {
    const auto nl = text.find('\n', start);
    // A cause ending in a line feed gets a last line holding `rest` alone.
    out += is_first ? first : rest;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) {
      break;
    }
    start = nl + 1;
    is_first = false;
  }
}

}  // namespace

std::string format_error_report(const ErrorChain& error) {
  std::string out = "Error: " + error.text + "\n";
  if (error.causes.empty()) {
    return out;
  }
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    append_indented(out, error.causes.front(), "    ", "    ");
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    // Index 1 gives "    1: ", seven columns that match the seven blanks of later lines.
    append_indented(out, error.causes[i], fmt::format("{:>5}: ", i), std::string(7, ' '));
  }
  return out;
}

}  // namespace ovaro
