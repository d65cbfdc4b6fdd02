#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ovaro::http {
namespace {

namespace asio = boost::asio;

// Each handler answers with its name and the capture it got, so the table can tell them apart.
RouteHandler named(std::string name) {
  // The lambda captures name by value, so each handler owns its text after named returns.
  return [name](Request&, std::string_view capture) -> asio::awaitable<Response> {
    co_return text_response(200, "text/plain", name + "|" + std::string(capture));
  };
}

Router table() {
  Router r;
  r.add("/health", Method::Get, named("health"));
  r.add("/poll/*path", Method::Get, named("poll_page"));
  r.add("/poll/*path", Method::Put, named("submit_vote"));
  r.add("/poll-join/*path", Method::Get, named("join_page"));
  r.add("/poll-join/*path", Method::Post, named("join"));
  r.add("/save-in/*path", Method::Post, named("save_in"));
  r.add("/debug/parse/*path", Method::Get, named("debug_parse"));
  r.set_fallback(named("fallback"));
  return r;
}

// Each request runs on its own io_context until dispatch finishes. fut.get() returns the Response,
// or rethrows what the coroutine threw.
Response run(const Router& r, std::string method, std::string target) {
  asio::io_context ioc;
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto fut = asio::co_spawn(ioc, r.dispatch(req), asio::use_future);
  ioc.run();
  return fut.get();
}

TEST(Router, Dispatch) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;   // handler name and capture, for 200
    std::string allow;  // for 405
  };
  // HEAD is answered by the GET route and listed after GET in Allow, but is not added to a
  // POST-only route. The query is dropped from the capture. A trailing slash, an empty capture, or
  // a different letter case falls through to the fallback. "/poll-join/" is not taken for
  // "/poll/". "%2F" reaches the handler still encoded.
  const Case cases[] = {
      {"GET", "/health", 200, "health|", ""},
      {"HEAD", "/health", 200, "health|", ""},
      {"GET", "/health?x=1", 200, "health|", ""},
      {"DELETE", "/health", 405, "", "GET,HEAD"},
      {"GET", "/health/", 200, "fallback|", ""},
      {"GET", "/poll", 200, "fallback|", ""},
      {"GET", "/poll/", 200, "fallback|", ""},
      {"GET", "/poll/a", 200, "poll_page|a", ""},
      {"GET", "/poll/~u@d/p/pwd/k/x?q=1", 200, "poll_page|~u@d/p/pwd/k/x", ""},
      {"PUT", "/poll/a", 200, "submit_vote|a", ""},
      {"POST", "/poll/a", 405, "", "GET,HEAD,PUT"},
      {"POST", "/poll-join/a", 200, "join|a", ""},
      {"PATCH", "/poll-join/a", 405, "", "GET,HEAD,POST"},
      {"GET", "/save-in/a", 405, "", "POST"},
      {"HEAD", "/save-in/a", 405, "", "POST"},
      {"GET", "/debug/parse/", 200, "fallback|", ""},
      {"GET", "/debug/parse/%2F", 200, "debug_parse|%2F", ""},
      {"GET", "/Poll/a", 200, "fallback|", ""},
      {"OPTIONS", "/nothing", 200, "fallback|", ""},
  };
  const Router r = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response resp = run(r, c.method, c.target);
    EXPECT_EQ(resp.status, c.status);
    // A 405 carries the route's methods, comma-separated with no spaces, and an empty body.
    if (c.status == 405) {
      EXPECT_EQ(resp.headers.get("allow").value_or("<none>"), c.allow);
      EXPECT_EQ(std::get<std::string>(resp.body), "");
    } else {
      EXPECT_EQ(std::get<std::string>(resp.body), c.body);
    }
  }
}

}  // namespace
}  // namespace ovaro::http
