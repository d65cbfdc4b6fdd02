#include "http/layers.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "http/mask.hpp"
#include "http/readers.hpp"
#include "log/log.hpp"

namespace ovaro::http {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::string latency_text(std::chrono::steady_clock::time_point since) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return fmt::format("{} ms", ms.count());
}

// How the readers of a target's route take its path: a path without a capture, whose capture the
// route table refuses, or that no route takes is no share link.
PathReading path_reading(const Router& router, const PathReader& read_path, std::string_view method,
                         std::string_view path) {
  const auto match = router.match(path);
  if (!read_path || !match || !match->route->capture) {
    return {};
  }
  const auto capture = read_capture(match->capture);
  if (!capture) {
    return {};
  }
  return read_path(method, match->route->prefix, *capture);
}

}  // namespace

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Response preflight_response() {
  Response r = status_response(200);
  r.headers.add("access-control-allow-origin", "*");
  r.headers.add("vary", kVary);
  r.headers.add("access-control-allow-methods", "*");
  r.headers.add("access-control-allow-headers", "*");
  return r;
}

void add_cors_headers(Response& r) {
  r.headers.set("access-control-allow-origin", "*");
  r.headers.set("access-control-expose-headers", "*");
  r.headers.add("vary", kVary);
}

boost::asio::awaitable<Response> LayeredService::handle(Request& req) {
  const auto started = std::chrono::steady_clock::now();
  // The span exists only when its level is enabled, so the common path costs one filter check.
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug, kTraceTarget)) {
    const std::string uri =
        mask_target(req.target, path_reading(router_, read_path_, req.method, req.path()));
    span.emplace(log::Span{"request",
                           log::Level::Debug,
                           kTraceTarget,
                           {log::display("method", req.method), log::display("uri", uri),
                            log::display("version", version_text(req.version))},
                           nullptr});
    req.span = &*span;
  }
  const log::Span* sp = span ? &*span : nullptr;
  OVARO_LOG_IN(log::Level::Debug, kTraceTarget, sp, "started processing request");

  Response r;
  std::exception_ptr failure;
  try {
    // The CORS layer: OPTIONS is answered here, every other answer carries its headers.
    if (req.method == "OPTIONS") {
      r = preflight_response();
    } else {
      r = co_await router_.dispatch(req);
      add_cors_headers(r);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A request whose client has gone is cancelled: whatever its handler made of the abandoned wait
  // (an answer, or the exception of its next co_await), nobody is there to take it, and it is no
  // failure of this service. It ends here, quietly, as the wait did.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
      boost::asio::cancellation_type::none) {
    req.span = nullptr;
    if (failure) {
      std::rethrow_exception(failure);
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (failure) {
    // A handler must answer every failure itself; this is the last line against a bug.
    LOG_ERROR("ovaro_gateway_helper::http", "handler failed", log::display("error", exception_text(failure)));
    r = status_response(500);
    add_cors_headers(r);
  }

  OVARO_LOG_IN(log::Level::Debug, kTraceTarget, sp, "finished processing request",
               log::display("latency", latency_text(started)), log::num("status", r.status));
  if (r.status >= 500 && r.status <= 599) {
    OVARO_LOG_IN(
        log::Level::Error, kTraceTarget, sp, "response failed",
        log::display("classification", fmt::format("Status code: {} {}", r.status, reason_phrase(r.status))),
        log::display("latency", latency_text(started)));
  }
  req.span = nullptr;
  co_return r;
}

}  // namespace ovaro::http
