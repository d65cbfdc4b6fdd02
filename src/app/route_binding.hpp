// How a handler is attached to the route table: the one handler shape, the readers that run before
// it, and the compile-time check that the two fit. Every handler is
//
//   asio::awaitable<http::Response> name(const AppState&, http::Request&, std::string path[, Input])
//
// on a "/prefix/*path" route (`path` is the capture, percent-decoded once), and the same without
// `path` on an exact path. `Input` is what the route's reader produced: a query, form or JSON
// record of handlers/inputs.hpp, or the map of every form field.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "handlers/app_state.hpp"
#include "http/readers.hpp"
#include "http/router.hpp"

namespace ovaro::routing {

namespace asio = boost::asio;

// The readers a route may declare; each reads its input or yields the complete refusal.
template <class R>
struct Json {
  using Value = R;
  static asio::awaitable<std::expected<R, http::Response>> read(http::Request& req) {
    return http::read_json<R>(req);
  }
};
template <class R>
struct Form {
  using Value = R;
  static asio::awaitable<std::expected<R, http::Response>> read(http::Request& req) {
    return http::read_form<R>(req);
  }
};
template <class R>
struct Query {
  using Value = R;
  static asio::awaitable<std::expected<R, http::Response>> read(http::Request& req) {
    co_return http::read_query<R>(req.query());
  }
};
struct FormMap {
  using Value = http::TextMap;
  static asio::awaitable<std::expected<http::TextMap, http::Response>> read(http::Request& req) {
    return http::read_form_map(req);
  }
};

namespace detail {

template <class Fn, class... Args>
inline constexpr bool kFits = std::is_invocable_r_v<asio::awaitable<http::Response>, Fn&, Args...>;

template <class... Inputs>
using FirstOf = std::tuple_element_t<0, std::tuple<Inputs...>>;

}  // namespace detail

// A handler of a "/prefix/*path" route.
template <class... Inputs, class Fn>
[[nodiscard]] http::RouteHandler on_path(const AppState& state, Fn fn) {
  static_assert(sizeof...(Inputs) <= 1, "a route declares at most one input reader");
  static_assert(
      detail::kFits<Fn, const AppState&, http::Request&, std::string, typename Inputs::Value...>,
      "a handler of a \"/prefix/*path\" route must be callable as asio::awaitable<http::Response>"
      "(const AppState&, http::Request&, std::string path[, Input]) with the Input its reader reads");
  // A coroutine of its own: the decoded path lives in its frame while the handler runs.
  return [state, fn = std::move(fn)](http::Request& req,
                                     std::string_view raw) -> asio::awaitable<http::Response> {
    auto path = http::read_capture(raw);
    if (!path) {
      co_return std::move(path.error());
    }
    if constexpr (sizeof...(Inputs) == 0) {
      co_return co_await fn(state, req, std::move(*path));
    } else {
      auto input = co_await detail::FirstOf<Inputs...>::read(req);
      if (!input) {
        co_return std::move(input.error());
      }
      co_return co_await fn(state, req, std::move(*path), std::move(*input));
    }
  };
}

// A handler of an exact path ("/health", "/unsub") or of the fallback.
template <class... Inputs, class Fn>
[[nodiscard]] http::RouteHandler on_exact(const AppState& state, Fn fn) {
  static_assert(sizeof...(Inputs) <= 1, "a route declares at most one input reader");
  static_assert(detail::kFits<Fn, const AppState&, http::Request&, typename Inputs::Value...>,
                "a handler of an exact path must be callable as asio::awaitable<http::Response>"
                "(const AppState&, http::Request&[, Input]) with the Input its reader reads");
  if constexpr (sizeof...(Inputs) == 0) {
    // No coroutine of its own: awaiting it awaits the handler's, which holds only the request and
    // the state that this entry of the route table keeps.
    return [state, fn = std::move(fn)](http::Request& req, std::string_view) { return fn(state, req); };
  } else {
    return
        [state, fn = std::move(fn)](http::Request& req, std::string_view) -> asio::awaitable<http::Response> {
          auto input = co_await detail::FirstOf<Inputs...>::read(req);
          if (!input) {
            co_return std::move(input.error());
          }
          co_return co_await fn(state, req, std::move(*input));
        };
  }
}

}  // namespace ovaro::routing
