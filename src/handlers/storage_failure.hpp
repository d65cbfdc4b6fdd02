// How handlers answer and log a failed storage call: the mail server's own refusal of a read
// means the item is not there (404, not logged); anything else is a fault of this side or of the
// connection (500, logged at WARN with the error's text before the answer goes out).
#pragma once

#include <string_view>

#include "log/log.hpp"
#include "ximss.hpp"

namespace ovaro::handlers {

// Logs WARN "{what}: {error text}" under `target`, inside the request's span.
void warn_storage_failure(std::string_view target, const log::Span* span, std::string_view what,
                          const XimssError& error);

// 404 for a `ServerReported` error, without a log line; 500 for every other error, after
// `warn_storage_failure`.
[[nodiscard]] unsigned read_failure_status(std::string_view target, const log::Span* span,
                                           std::string_view what, const XimssError& error);

}  // namespace ovaro::handlers
