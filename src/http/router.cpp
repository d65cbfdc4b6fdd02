/*
 * Builds and consults the route table. add() merges every registration for one pattern into a
 * single Route and rebuilds that route's allow text. match() returns the first route, in
 * registration order, whose exact path or capture prefix fits. dispatch() then picks the handler
 * for the request's method, answers 405 with allow when the route has none, and uses the fallback
 * when no route matches.
 */
#include "http/router.hpp"

#include <stdexcept>

namespace ovaro::http {

namespace {

constexpr std::string_view kCaptureSuffix = "*path";

// The methods are listed in a fixed order. A route with get and post handlers gives
// "GET,HEAD,POST", and one with only put gives "PUT".
std::string allow_text(const Router::Route& r) {
  std::string out;
  auto add = [&](std::string_view m) {
    if (!out.empty()) {
      out += ',';
    }
    out += m;
  };
  if (r.get) {
    add("GET");
    add("HEAD");
  }
  if (r.put) {
    add("PUT");
  }
  if (r.post) {
    add("POST");
  }
  return out;
}

}  // namespace

void Router::add(std::string_view pattern, Method method, RouteHandler handler) {
  Route probe;
  if (pattern.ends_with(kCaptureSuffix)) {
    probe.prefix = std::string(pattern.substr(0, pattern.size() - kCaptureSuffix.size()));
    probe.capture = true;
  } else {
    probe.prefix = std::string(pattern);
  }
  Route* route = nullptr;
  // A pattern given again reuses its route, so each prefix and capture pair appears once.
  // Registering the same method again replaces its handler.
  for (auto& r : routes_) {
    if (r.prefix == probe.prefix && r.capture == probe.capture) {
      route = &r;
    }
  }
  if (route == nullptr) {
    routes_.push_back(std::move(probe));
    // This points into routes_ and is used only within this call, before any later push_back could
    // move it.
    route = &routes_.back();
  }
  switch (method) {
    case Method::Get:
      route->get = std::move(handler);
      break;
    case Method::Put:
      route->put = std::move(handler);
      break;
    case Method::Post:
      route->post = std::move(handler);
      break;
  }
  route->allow = allow_text(*route);
}

void Router::set_fallback(RouteHandler handler) {
  fallback_ = std::move(handler);
}

std::optional<Router::Match> Router::match(std::string_view path) const {
  for (const auto& r : routes_) {
    if (!r.capture) {
      if (path == r.prefix) {
        return Match{&r, {}};
      }
    } else if (path.size() > r.prefix.size() && path.starts_with(r.prefix)) {
      return Match{&r, path.substr(r.prefix.size())};
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<Response> ready_response(Response r) {
  co_return r;
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
  const auto m = match(req.path());
  if (!m) {
    // The fallback receives an empty capture.
    return fallback_(req, {});
  }
  const RouteHandler* h = nullptr;
  // HEAD shares the GET handler.
  if (req.method == "GET" || req.method == "HEAD") {
    h = &m->route->get;
  } else if (req.method == "PUT") {
    h = &m->route->put;
  } else if (req.method == "POST") {
    h = &m->route->post;
  }
  // Any other method leaves h null, and so does a method whose handler was never added. Both get
  // 405.
  if (h == nullptr || !*h) {
    Response r = status_response(405);
    r.headers.add("allow", m->route->allow);
    return ready_response(std::move(r));
  }
  return (*h)(req, m->capture);
}

}  // namespace ovaro::http
