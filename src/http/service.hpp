// The boundary between the protocol sessions and the application: one request in, one complete
// response out. The route table with its layers is the one implementation the process serves.
#pragma once

#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace ovaro::http {

class Service {
 public:
  virtual ~Service() = default;
  // Answers one request. Never throws: failures are answered as statuses. For a HEAD request the
  // response is that of GET; the session sends its head without the body.
  virtual boost::asio::awaitable<Response> handle(Request& req) = 0;
};

// The text of a caught exception, for the log line that reports a bug.
[[nodiscard]] std::string exception_text(const std::exception_ptr& failure);

}  // namespace ovaro::http
