// How handlers answer and log a failed storage call. The mail server's own refusal of an item is
// an answer about the item and is not logged; anything else (the connection, a reply that is none,
// a session that cannot be kept) is a fault of this side or of the way to the mail server and is
// logged at WARN with the error's text before the answer goes out.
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

// 404 for every error: a guest page answers an item it cannot read as missing. Every error but
// `ServerReported` is logged first with `warn_storage_failure`, so that an outage shows in the log
// and not only as a run of dead links. `what` names the handler and the command
// ("poll_page fileRead failed"), never a link key.
[[nodiscard]] unsigned missing_item_status(std::string_view target, const log::Span* span,
                                           std::string_view what, const XimssError& error);

}  // namespace ovaro::handlers
