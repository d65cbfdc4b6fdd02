// The route table: raw-path matching (exact paths and "/prefix/*path" captures of at least one
// byte), per-method handlers, 405 with "allow", HEAD served by the GET handler, and the fallback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace ovaro::http {

enum class Method { Get, Put, Post };

// A handler receives the request and the raw (still percent-encoded) capture; empty for exact paths.
using RouteHandler = std::function<boost::asio::awaitable<Response>(Request&, std::string_view raw_capture)>;

// An awaitable that yields `r` at once, for an answer that needs no waiting where an awaitable is
// returned.
[[nodiscard]] boost::asio::awaitable<Response> ready_response(Response r);

class Router {
 public:
  // `pattern` is an exact path ("/health") or a prefix ending in "/*path" ("/poll/*path").
  void add(std::string_view pattern, Method method, RouteHandler handler);
  void set_fallback(RouteHandler handler);

  struct Route {
    std::string prefix;  // the exact path, or the prefix including its final "/"
    bool capture = false;
    RouteHandler get, put, post;
    std::string allow;  // "GET,HEAD", "GET,HEAD,POST", ..., "POST"
  };
  struct Match {
    const Route* route;
    std::string_view capture;
  };
  // Matches the path (never the query), byte for byte.
  [[nodiscard]] std::optional<Match> match(std::string_view path) const;

  // The handler of the request's route and method, the 405 answer, or the fallback. No coroutine
  // of its own: awaiting it awaits the handler's, and a request costs no frame here.
  [[nodiscard]] boost::asio::awaitable<Response> dispatch(Request& req) const;

 private:
  std::vector<Route> routes_;
  RouteHandler fallback_;
};

}  // namespace ovaro::http
