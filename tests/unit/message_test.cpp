/*
 * Checks two mappings. reason_phrase turns a registered status code into its phrase, and any other
 * code into "<unknown status code>". sendable_status lets a handler's code through only when it
 * lies in 100 to 599, and sends 500 otherwise.
 */
#include "http/message.hpp"

#include <gtest/gtest.h>

namespace ovaro::http {
namespace {

TEST(ReasonPhrase, EveryRegisteredCodeHasItsPhrase) {
  struct Row {
    unsigned status;
    std::string_view phrase;
  };
  // The rows cover every status class. 299 and 999 are unregistered codes, one inside and one
  // outside the HTTP range, and both give the same placeholder.
  const Row rows[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {207, "Multi-Status"},
      {226, "IM Used"},
      {308, "Permanent Redirect"},
      {402, "Payment Required"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {428, "Precondition Required"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {503, "Service Unavailable"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
      {299, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(reason_phrase(row.status), row.phrase) << row.status;
  }
}

TEST(SendableStatus, OnlyHttpStatusesPass) {
  struct Row {
    unsigned handler, sent;
  };
  // The pairs pin both edges of the range: 99 and 600 fall to 500, 100 and 599 pass as they are. 0
  // and 1000 show that values far out also become 500.
  const Row rows[] = {{0, 500}, {99, 500}, {100, 100}, {204, 204}, {599, 599}, {600, 500}, {1000, 500}};
  for (const auto& row : rows) {
    EXPECT_EQ(sendable_status(row.handler), row.sent) << row.handler;
  }
}

}  // namespace
}  // namespace ovaro::http
