// The route table: every path of the system with its methods, the readers each handler's inputs
// pass through first, the fallback, and the CORS and trace layers around all of it.
#include "app/routes.hpp"

#include <utility>

#include "handlers/debug.hpp"
#include "handlers/health.hpp"
#include "handlers/records.hpp"
#include "http/readers.hpp"

namespace ovaro {

namespace asio = boost::asio;
using http::Method;
using http::Request;
using http::Response;

namespace {

// The input a route reads after its capture, by kind.
template <class R>
struct Json {
  using Record = R;
  static asio::awaitable<std::expected<R, Response>> read(Request& req) { return http::read_json<R>(req); }
};
template <class R>
struct Form {
  using Record = R;
  static asio::awaitable<std::expected<R, Response>> read(Request& req) { return http::read_form<R>(req); }
};
template <class R>
struct Query {
  using Record = R;
  static asio::awaitable<std::expected<R, Response>> read(Request& req) {
    co_return http::read_query<R>(req.query());
  }
};
struct FormMap {
  using Record = http::TextMap;
  static asio::awaitable<std::expected<http::TextMap, Response>> read(Request& req) {
    return http::read_form_map(req);
  }
};

// A handler that takes the decoded capture.
template <class Fn>
http::RouteHandler capture(AppState state, Fn fn) {
  return [state = std::move(state), fn = std::move(fn)](Request& req,
                                                        std::string_view raw) -> asio::awaitable<Response> {
    auto path = http::read_capture(raw);
    if (!path) {
      co_return std::move(path.error());
    }
    co_return co_await fn(state, req, std::move(*path));
  };
}

// A handler that takes the decoded capture and then one more input.
template <class Input, class Fn>
http::RouteHandler capture_and(AppState state, Fn fn) {
  return [state = std::move(state), fn = std::move(fn)](Request& req,
                                                        std::string_view raw) -> asio::awaitable<Response> {
    auto path = http::read_capture(raw);
    if (!path) {
      co_return std::move(path.error());
    }
    auto input = co_await Input::read(req);
    if (!input) {
      co_return std::move(input.error());
    }
    co_return co_await fn(state, req, std::move(*path), std::move(*input));
  };
}

// A handler that takes one input and no capture.
template <class Input, class Fn>
http::RouteHandler input_only(AppState state, Fn fn) {
  return [state = std::move(state), fn = std::move(fn)](Request& req,
                                                        std::string_view) -> asio::awaitable<Response> {
    auto input = co_await Input::read(req);
    if (!input) {
      co_return std::move(input.error());
    }
    co_return co_await fn(state, req, std::move(*input));
  };
}

// Stands in for a handler whose feature is not built yet: everything about its route but the
// answer is in place.
struct NotBuilt {
  template <class... Args>
  asio::awaitable<Response> operator()(Args&&...) const {
    co_return http::status_response(501);
  }
};

}  // namespace

std::unique_ptr<http::LayeredService> build_router(const AppState& state) {
  using namespace handlers;
  const NotBuilt todo;
  http::Router r;

  r.add("/health", Method::Get,
        [](Request&, std::string_view) -> asio::awaitable<Response> { co_return health(); });
  r.add("/debug/parse/*path", Method::Get,
        capture(state, [](const AppState&, Request&, std::string path) -> asio::awaitable<Response> {
          co_return debug_parse(path);
        }));
  r.add("/debug/attr/*path", Method::Get,
        capture(state, [](const AppState& st, Request&, std::string path) -> asio::awaitable<Response> {
          co_return co_await debug_attr(st, path);
        }));

  r.add("/upload/*path", Method::Get, capture(state, todo));
  r.add("/upload/*path", Method::Put, capture(state, todo));  // body streamed by the handler
  r.add("/wopi/*path", Method::Get, capture_and<Query<AccessTokenQuery>>(state, todo));
  r.add("/wopi/*path", Method::Post, capture_and<Query<AccessTokenQuery>>(state, todo));
  r.add("/view/*path", Method::Get, capture(state, todo));

  r.add("/poll/*path", Method::Get, capture(state, todo));
  r.add("/poll/*path", Method::Put, capture_and<Json<VoteRequest>>(state, todo));
  r.add("/poll-results/*path", Method::Get, capture(state, todo));
  r.add("/poll-join/*path", Method::Get, capture(state, todo));
  r.add("/poll-join/*path", Method::Post, capture_and<Json<JoinRequest>>(state, todo));
  r.add("/poll-resolve/*path", Method::Post, capture_and<Json<ResolveRequest>>(state, todo));

  r.add("/convert/*path", Method::Get, capture_and<Query<FormatQuery>>(state, todo));
  r.add("/edit/*path", Method::Get, capture_and<Query<EditQuery>>(state, todo));
  r.add("/unsub", Method::Get, input_only<Query<UnsubQuery>>(state, todo));
  r.add("/unsub", Method::Post, input_only<Query<UnsubQuery>>(state, todo));

  r.add("/sign/*path", Method::Get, capture(state, todo));
  r.add("/sign/*path", Method::Post, capture_and<Form<SignForm>>(state, todo));
  r.add("/book/*path", Method::Get, capture(state, todo));
  r.add("/book/*path", Method::Post, capture_and<Form<BookForm>>(state, todo));
  r.add("/form/*path", Method::Get, capture(state, todo));
  r.add("/form/*path", Method::Post, capture_and<FormMap>(state, todo));
  r.add("/rsvp/*path", Method::Get, capture(state, todo));
  r.add("/rsvp/*path", Method::Post, capture_and<Form<RsvpForm>>(state, todo));
  r.add("/rate/*path", Method::Get, capture(state, todo));
  r.add("/rate/*path", Method::Post, capture_and<Form<RateForm>>(state, todo));
  r.add("/approve/*path", Method::Get, capture(state, todo));
  r.add("/approve/*path", Method::Post, capture_and<Form<ApproveForm>>(state, todo));
  r.add("/inbox/*path", Method::Get, capture(state, todo));
  r.add("/album/*path", Method::Get, capture(state, todo));
  r.add("/album/*path", Method::Post, capture_and<Form<AlbumActionForm>>(state, todo));
  r.add("/album-img/*path", Method::Get, capture(state, todo));

  r.add("/edit-in/*path", Method::Get, capture(state, todo));
  r.add("/view-in/*path", Method::Get, capture(state, todo));
  r.add("/wopi-in/*path", Method::Get, capture_and<Query<AccessTokenQuery>>(state, todo));
  r.add("/wopi-in/*path", Method::Post, capture_and<Query<AccessTokenQuery>>(state, todo));
  r.add("/wopi-in-ro/*path", Method::Get, capture_and<Query<AccessTokenQuery>>(state, todo));
  r.add("/convert-in/*path", Method::Get, capture_and<Query<FormatQuery>>(state, todo));
  r.add("/cleanup-in/*path", Method::Post, capture(state, todo));
  r.add("/save-in/*path", Method::Post, capture_and<Query<TempQuery>>(state, todo));
  r.add("/save-as-in/*path", Method::Post, capture_and<Query<TempQuery>>(state, todo));

  r.set_fallback(
      [](Request&, std::string_view) -> asio::awaitable<Response> { co_return fallback_not_found(); });
  return std::make_unique<http::LayeredService>(std::move(r));
}

}  // namespace ovaro
