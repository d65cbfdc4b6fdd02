// The HTTP/1.1 session's check of a request head's framing, apart so that its table can be tested
// without sockets.
#pragma once

#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "http/session.hpp"
#include "util/reusing_allocator.hpp"

namespace ovaro::http {

// The fields of a request head as the parser keeps them: in blocks its thread reuses from one
// request to the next.
using RequestFields = boost::beast::http::basic_fields<util::ReusingAllocator<char>>;

// What the framing fields of a request head allow.
struct RequestHead {
  std::optional<unsigned> refusal;    // answered with this status, then the connection closes
  std::optional<std::string> target;  // an absolute-form target rewritten to its path and query
  std::optional<std::string> host;    // the host an absolute-form target names, in place of Host
  bool close_after = false;           // served, then the connection closes
};

// Checks Host (exactly one in HTTP/1.1), Transfer-Encoding (chunked last and once; 400 when not,
// 501 for any other coding under it) and rewrites an absolute-form target. `parser_chunked` is the
// parser's own verdict that the body is chunked.
[[nodiscard]] RequestHead check_request_head(const boost::beast::http::request_header<RequestFields>& head,
                                             bool parser_chunked);

}  // namespace ovaro::http
