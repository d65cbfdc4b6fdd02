/*
 * Maps a failed storage call to an HTTP status and decides whether it is logged. A ServerReported
 * error is the mail server's answer about the item and stays silent; every other error goes
 * through warn_storage_failure at the level that storage_failure_level picks.
 */
#include "handlers/storage_failure.hpp"

#include <fmt/format.h>

namespace ovaro::handlers {

namespace {

bool refused_by_the_mail_server(const XimssError& error) {
  return error.kind == XimssError::Kind::ServerReported;
}

}  // namespace

log::Level storage_failure_level(const XimssError& error) {
  return error.cancelled ? log::Level::Debug : log::Level::Warn;
}

void warn_storage_failure(std::string_view target, const log::Span* span, std::string_view what,
                          const XimssError& error) {
  OVARO_LOG_IN(storage_failure_level(error), target, span,
               fmt::format("{}: {}", what, ximss_error_text(error)));
}

// A ServerReported error returns 404 before any log call; only other errors are logged, and they
// become 500.
unsigned read_failure_status(std::string_view target, const log::Span* span, std::string_view what,
                             const XimssError& error) {
  if (refused_by_the_mail_server(error)) {
    return 404;
  }
  warn_storage_failure(target, span, what, error);
  return 500;
}

unsigned missing_item_status(std::string_view target, const log::Span* span, std::string_view what,
                             const XimssError& error) {
  if (!refused_by_the_mail_server(error)) {
    warn_storage_failure(target, span, what, error);
  }
  return 404;
}

}  // namespace ovaro::handlers
